// platform/windows.hpp on the virtual desktop.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/windows.hpp"

namespace orvex::platform {

namespace {

// Compared by value in enum_child_windows and is_window before any lookup, so those two accept it
// without asking the desktop for a window with this handle.
constexpr WindowHandle kDesktopWindow{0x10010};

// Gives a copy of the window's state, so changing the result never reaches the desktop; changes go
// through edit() instead. The null handle is answered here without a lookup.
std::optional<sim::Window> find(WindowHandle window) {
  if (window == kNullWindow) return std::nullopt;
  return sim::desktop().window(window);
}

// A pending injected failure of `call`, as the error of an expected.
std::int64_t overlap(const Rect& a, const Rect& b) {
  // Negative when the rectangles lie apart on this axis, zero when they only touch.
  const std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  // Both sides are tested before multiplying: rectangles apart on both axes, say w = -10 and h =
  // -20, would otherwise give an area of 200.
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance from the point to the closest pixel of the rectangle, 0 inside it; the square
// is enough for comparing. Right and bottom are exclusive, hence the + 1: with right = 1920, x =
// 1919 gives dx = 0 and x = 1920 gives dx = 1.
std::int64_t distance(const Rect& r, Point p) {
  const std::int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  const std::int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

MonitorHandle fallback_monitor(const std::vector<sim::Monitor>& monitors, MonitorFallback fallback,
                               Point near) {
  // The empty case must leave here, because front() and the dereference of `nearest` below need at
  // least one monitor.
  if (monitors.empty() || fallback == MonitorFallback::MONITOR_DEFAULTTONULL) return kNullMonitor;
  if (fallback == MonitorFallback::MONITOR_DEFAULTTOPRIMARY) {
    for (const auto& m : monitors)
      if (m.primary) return m.handle;
    // With no monitor marked primary, the first in the list stands in for it.
    return monitors.front().handle;
  }
  // On equal distances the earlier monitor in the list wins, since min_element keeps the first
  // smallest.
  auto nearest = std::ranges::min_element(monitors, {}, [&](const sim::Monitor& m) { return distance(m.rect, near); });
  return nearest->handle;
}

}  // namespace

WindowHandle desktop_window() { return kDesktopWindow; }

WindowHandle foreground_window() { return sim::desktop().foreground(); }

std::expected<std::vector<WindowHandle>, HResult> enum_child_windows(WindowHandle parent) {
  // The injected failure is taken before the handle is looked at, so it is reported for a good and
  // a bad parent alike.
  if (auto hr = sim::take_failure("EnumChildWindows")) return std::unexpected(*hr);
  // Top-level windows have no child windows on the virtual desktop.
  if (parent != kDesktopWindow) {
    // An unknown parent is an error, while a known top-level window gives an empty list.
    if (!find(parent)) return std::unexpected(HRESULT_INVALID_WINDOW_HANDLE);
    return std::vector<WindowHandle>{};
  }
  std::vector<WindowHandle> out;
  for (const auto& w : sim::desktop().snapshot().windows) out.push_back(w.handle);
  return out;
}

// The desktop handle counts as a window here; is_window_visible, is_iconic and is_zoomed have no
// such special case.
bool is_window(WindowHandle window) { return window == kDesktopWindow || find(window).has_value(); }

bool is_window_visible(WindowHandle window) {
  auto w = find(window);
  // Only the visible flag counts: a minimized window with the flag set still answers true.
  return w && w->visible;
}

bool is_iconic(WindowHandle window) {
  auto w = find(window);
  return w && w->minimized;
}

bool is_zoomed(WindowHandle window) {
  auto w = find(window);
  // A window with both flags set is reported as iconic and not as zoomed.
  return w && w->maximized && !w->minimized;
}

std::uint32_t window_process_id(WindowHandle window) {
  auto w = find(window);
  return w ? w->pid : 0;
}

// Answers with full_style() and not the plain `style` member that create_window fills;
// window_ex_style gives its member as stored.
std::uint32_t window_style(WindowHandle window) {
  auto w = find(window);
  return w ? w->full_style() : 0;
}

std::uint32_t window_ex_style(WindowHandle window) {
  auto w = find(window);
  return w ? w->ex_style : 0;
}

int window_text_length(WindowHandle window) {
  auto w = find(window);
  // A character outside the basic plane counts as two units, and no terminating null is included.
  return w ? static_cast<int>(w->title.size()) : 0;
}

std::u16string window_text(WindowHandle window) {
  auto w = find(window);
  return w ? w->title : std::u16string();
}

std::string window_class_name(WindowHandle window) {
  auto w = find(window);
  return w ? w->class_name : std::string();
}

std::expected<Rect, HResult> client_rect(WindowHandle window) {
  if (auto hr = sim::take_failure("GetClientRect")) return std::unexpected(*hr);
  auto w = find(window);
  if (!w) return std::unexpected(HRESULT_INVALID_WINDOW_HANDLE);
  // A minimized window succeeds with a 0 x 0 rectangle, so callers that divide by or allocate from
  // the size must check for it as well as for the error.
  if (w->minimized) return Rect{};
  // The full outer size is used, with nothing taken off for borders or caption: an outer rectangle
  // of (100, 50)-(900, 650) gives (0, 0)-(800, 600).
  return Rect{0, 0, w->rect.width(), w->rect.height()};
}

std::expected<Rect, HResult> window_rect(WindowHandle window) {
  if (auto hr = sim::take_failure("GetWindowRect")) return std::unexpected(*hr);
  auto w = find(window);
  if (!w) return std::unexpected(HRESULT_INVALID_WINDOW_HANDLE);
  // Unlike client_rect, this does not look at the minimized flag and gives the stored rectangle
  // either way.
  return w->rect;
}

std::expected<std::vector<MonitorHandle>, HResult> enum_display_monitors() {
  if (auto hr = sim::take_failure("EnumDisplayMonitors")) return std::unexpected(*hr);
  std::vector<MonitorHandle> out;
  for (const auto& m : sim::desktop().snapshot().monitors) out.push_back(m.handle);
  return out;
}

MonitorHandle monitor_from_point(Point point, MonitorFallback fallback) {
  // One snapshot serves both the search and the fallback, so both see the same monitors.
  const auto monitors = sim::desktop().snapshot().monitors;
  for (const auto& m : monitors)
    if (m.rect.contains(point)) return m.handle;
  return fallback_monitor(monitors, fallback, point);
}

MonitorHandle monitor_from_window(WindowHandle window, MonitorFallback fallback) {
  // The window and the monitors come from one snapshot, so they belong to the same moment; `w`
  // points into it.
  const auto state = sim::desktop().snapshot();
  auto w = std::ranges::find(state.windows, window, &sim::Window::handle);
  // An unknown window is treated as the point (0, 0), so MONITOR_DEFAULTTONEAREST picks the
  // monitor nearest the desktop origin.
  if (w == state.windows.end()) return fallback_monitor(state.monitors, fallback, {0, 0});
  MonitorHandle best = kNullMonitor;
  std::int64_t best_area = 0;
  for (const auto& m : state.monitors) {
    // Strictly greater, so equal shares keep the earlier monitor and one that merely touches the
    // window is not chosen. A window spanning x 1800 to 2200 over an edge at 1920 has 120 columns
    // on the left and 280 on the right, so the right one wins.
    if (auto area = overlap(m.rect, w->rect); area > best_area) {
      best = m.handle;
      best_area = area;
    }
  }
  if (best != kNullMonitor) return best;
  // Reached when the window overlaps no monitor, including when its area is zero; nearness is
  // measured from its top-left corner.
  return fallback_monitor(state.monitors, fallback, {w->rect.left, w->rect.top});
}

std::expected<MonitorInfo, HResult> monitor_info(MonitorHandle monitor) {
  if (auto hr = sim::take_failure("GetMonitorInfoW")) return std::unexpected(*hr);
  const auto state = sim::desktop().snapshot();
  for (std::size_t i = 0; i < state.monitors.size(); ++i) {
    const auto& m = state.monitors[i];
    // The number in the name is the position in the list plus one, not part of the handle, so a
    // monitor's name changes if its position does.
    if (m.handle == monitor) return MonitorInfo{m.rect, m.work, m.primary, fmt::format("\\\\.\\DISPLAY{}", i + 1)};
  }
  return std::unexpected(E_INVALIDARG);
}

// Neither this nor monitor_refresh_rate takes an injected failure; an unknown handle is the one
// error they give.
std::expected<std::uint32_t, HResult> monitor_dpi(MonitorHandle monitor) {
  if (auto m = sim::desktop().monitor(monitor)) return m->dpi;
  return std::unexpected(E_INVALIDARG);
}

std::expected<std::uint32_t, HResult> monitor_refresh_rate(MonitorHandle monitor) {
  if (auto m = sim::desktop().monitor(monitor)) return m->refresh_hz;
  return std::unexpected(E_INVALIDARG);
}

// Also the owner id create_window stores and the id process_image_path recognises as this process,
// so all three agree.
std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

std::expected<std::u16string, HResult> process_image_path(std::uint32_t pid, std::size_t buffer_units) {
  // Tested before the injected failure is taken, so a call with pid 0 leaves a pending
  // "OpenProcess" failure in place.
  if (pid == 0) return std::unexpected(E_INVALIDARG);
  if (auto hr = sim::take_failure("OpenProcess")) return std::unexpected(*hr);
  std::u16string image = u"C:\\Users\\Player\\AppData\\Local\\Orvex\\Orvex.exe";
  // This process uses the fixed path above and needs no entry among the desktop's processes.
  if (pid != current_process_id()) {
    auto process = sim::desktop().process(pid);
    if (!process) return std::unexpected(E_INVALIDARG);
    if (process->protected_process) return std::unexpected(E_ACCESSDENIED);
    image = process->image;
  }
  // Second failure point, reached once the process has been found and not refused, so a test can
  // fail the open and the path query separately.
  if (auto hr = sim::take_failure("QueryFullProcessImageNameW")) return std::unexpected(*hr);
  // The path and its terminating null must fit the caller's buffer.
  if (image.size() + 1 > buffer_units) return std::unexpected(HRESULT_INSUFFICIENT_BUFFER);
  return image;
}

}  // namespace orvex::platform

namespace orvex::platform {

namespace {

// Applies a change to an existing window; a window that is gone answers the invalid-handle code.
std::expected<void, HResult> edit(WindowHandle window, const std::function<void(sim::Window&)>& change) {
  // The null handle is refused first, so the desktop is not asked to edit it.
  if (window == kNullWindow || !sim::desktop().edit_window(window, change)) {
    return std::unexpected(HRESULT_INVALID_WINDOW_HANDLE);
  }
  return {};
}

}  // namespace

std::expected<WindowHandle, HResult> create_window(std::uint32_t ex_style, std::string class_name,
                                                   std::u16string title, std::uint32_t style, Rect rect) {
  if (auto hr = sim::take_failure("CreateWindowExW")) return std::unexpected(*hr);
  sim::Window window;
  window.title = std::move(title);
  window.class_name = std::move(class_name);
  window.pid = current_process_id();
  window.rect = rect;
  window.style = style;
  window.ex_style = ex_style;
  // Starts hidden even if `style` holds WS_VISIBLE; show_window, or set_window_pos with
  // SWP_SHOWWINDOW, makes it visible.
  window.visible = false;
  auto handle = sim::desktop().open_window(std::move(window));
  if (!handle) return std::unexpected(E_INVALIDARG);
  return *handle;
}

// Replaces the whole value. To add one bit, combine it with window_ex_style() first, or bits such
// as the WS_EX_TOPMOST set by set_window_pos are lost.
std::expected<void, HResult> set_window_ex_style(WindowHandle window, std::uint32_t ex_style) {
  return edit(window, [&](sim::Window& w) { w.ex_style = ex_style; });
}

std::expected<void, HResult> set_window_display_affinity(WindowHandle window, std::uint32_t affinity) {
  if (auto hr = sim::take_failure("SetWindowDisplayAffinity")) return std::unexpected(*hr);
  // The value is stored as given, without a check against the WDA_ constants.
  return edit(window, [&](sim::Window& w) { w.display_affinity = affinity; });
}

std::uint32_t window_display_affinity(WindowHandle window) {
  auto w = sim::desktop().window(window);
  return w ? w->display_affinity : WDA_NONE;
}

std::expected<void, HResult> set_window_pos(WindowHandle window, WindowHandle insert_after, Rect rect,
                                            std::uint32_t flags) {
  if (auto hr = sim::take_failure("SetWindowPos")) return std::unexpected(*hr);
  // Refused before anything changes; a width or height of zero is accepted.
  if (rect.width() < 0 || rect.height() < 0) return std::unexpected(E_INVALIDARG);
  auto placed = edit(window, [&](sim::Window& w) {
    w.rect = rect;
    // Other values of `insert_after` leave the bit as it is; nothing here clears it.
    if (insert_after == HWND_TOPMOST) w.ex_style |= WS_EX_TOPMOST;
    if (flags & SWP_SHOWWINDOW) w.visible = true;
  });
  // A failed edit ends the call before the window is raised or activated.
  if (!placed) return placed;
  (void)sim::desktop().raise_window(window, (flags & SWP_NOACTIVATE) == 0);
  return {};
}

bool show_window(WindowHandle window, ShowCommand command) {
  // Read before the change, because the result is the earlier visibility and not the new one.
  auto before = sim::desktop().window(window);
  if (!before) return false;
  // Every command other than SW_HIDE counts as showing.
  const bool show = command != ShowCommand::SW_HIDE;
  (void)sim::desktop().set_window_state(window, show, std::nullopt, std::nullopt);
  return before->visible;
}

}  // namespace orvex::platform
