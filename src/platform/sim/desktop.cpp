/*
 * Holds the simulated desktop behind one mutex that is not recursive, so private helpers expect
 * the lock to be held already or take it themselves, and public methods must not be called under
 * it. Lookups scan the state's vectors by handle or pid. Window edits mostly pass through
 * change_window, while operations that reorder, add or remove windows lock and count the change on
 * their own. The order of the window vector is the z-order, which decides who gets the foreground
 * when its holder closes or is hidden. Key and clock changes leave the generation alone.
 */
#include "platform/sim/desktop.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::platform::sim {

namespace {

// Handles the desktop hands out for new windows start here and step by 4, as Windows's do.
constexpr std::uintptr_t kFirstWindowHandle = 0x20010;

std::string no_window(WindowHandle handle) {
  return fmt::format("no window 0x{:X}", static_cast<std::uintptr_t>(handle));
}

// Call with the lock held. This process counts as known even when the state does not list it, so
// it can own windows and its pid cannot be taken by start_process.
bool known_pid(const DesktopState& state, std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(getpid())) return true;
  return std::ranges::any_of(state.processes, [&](const Process& p) { return p.pid == pid; });
}

}  // namespace

std::uint32_t Window::full_style() const {
  // The three state bits are cleared first so the flags decide: a stored style with WS_VISIBLE and
  // visible set to false reports the window as hidden.
  std::uint32_t bits = style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
  if (visible) bits |= WS_VISIBLE;
  if (minimized) bits |= WS_MINIMIZE;
  if (maximized) bits |= WS_MAXIMIZE;
  return bits;
}

Desktop::Desktop(DesktopState state) : state_(std::move(state)), clock_(&runtime::system_clock()) {}

DesktopState Desktop::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Window> Desktop::window(WindowHandle handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : state_.windows)
    if (w.handle == handle) return w;
  return std::nullopt;
}

std::optional<Monitor> Desktop::monitor(MonitorHandle handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& m : state_.monitors)
    if (m.handle == handle) return m;
  return std::nullopt;
}

std::optional<Process> Desktop::process(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : state_.processes)
    if (p.pid == pid) return p;
  return std::nullopt;
}

WindowHandle Desktop::foreground() const {
  std::lock_guard lock(mutex_);
  return state_.foreground;
}

std::vector<Adapter> Desktop::adapters() const {
  std::lock_guard lock(mutex_);
  return state_.adapters;
}

std::uint64_t Desktop::generation() const {
  std::lock_guard lock(mutex_);
  return state_.generation;
}

bool Desktop::key_down(std::uint16_t vk) const {
  std::lock_guard lock(mutex_);
  return state_.keys_down.contains(vk);
}

void Desktop::reset(DesktopState state) {
  std::lock_guard lock(mutex_);
  // Computed before the assignment overwrites the old value. From generation 7, a new state at 0
  // ends up at 8 and one at 20 stays at 20, so a reader always sees the number rise.
  const auto generation = state_.generation + 1;
  state_ = std::move(state);
  state_.generation = std::max(state_.generation, generation);
}

// Runs `change` on the window under the lock, then bumps both counters. The callback must not call
// back into this Desktop, which would lock the same mutex twice. An unknown handle changes
// nothing.
template <class F>
std::expected<void, std::string> Desktop::change_window(WindowHandle handle, F&& change) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(state_.windows, handle, &Window::handle);
  if (it == state_.windows.end()) return std::unexpected(no_window(handle));
  change(*it);
  ++it->version;
  ++state_.generation;
  return {};
}

std::expected<void, std::string> Desktop::bring_to_front(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(state_.windows, handle, &Window::handle);
  if (it == state_.windows.end()) return std::unexpected(no_window(handle));
  // SetForegroundWindow restores a minimised window and shows a hidden one.
  it->minimized = false;
  it->visible = true;
  ++it->version;
  // Moves the window to the front and keeps the order of the rest: A B C with C chosen becomes C A
  // B. Afterwards `it` refers to whichever window slid into that slot, so edits through it must
  // come first.
  std::rotate(state_.windows.begin(), it, it + 1);
  state_.foreground = handle;
  ++state_.generation;
  return {};
}

std::expected<void, std::string> Desktop::set_window_rect(WindowHandle handle, Rect rect) {
  // A width or height of zero is accepted.
  if (rect.width() < 0 || rect.height() < 0) return std::unexpected(std::string("a window cannot have a negative size"));
  return change_window(handle, [&](Window& w) { w.rect = rect; });
}

std::expected<void, std::string> Desktop::set_window_state(WindowHandle handle, std::optional<bool> visible,
                                                           std::optional<bool> minimized,
                                                           std::optional<bool> maximized) {
  // An empty optional leaves its flag as it was.
  auto changed = change_window(handle, [&](Window& w) {
    if (visible) w.visible = *visible;
    if (minimized) w.minimized = *minimized;
    if (maximized) w.maximized = *maximized;
  });
  // An empty `visible` does not equal false, so only an explicit hide or minimise gets here.
  // change_window has released the mutex by now, which is why it can be locked again.
  if (changed && (minimized.value_or(false) || visible == false)) {
    std::lock_guard lock(mutex_);
    if (state_.foreground == handle) refocus_after_close();
  }
  return changed;
}

std::expected<void, std::string> Desktop::set_window_title(WindowHandle handle, std::u16string title) {
  return change_window(handle, [&](Window& w) { w.title = std::move(title); });
}

std::expected<void, std::string> Desktop::set_window_content(WindowHandle handle, Content content) {
  return change_window(handle, [&](Window& w) { w.content = content; });
}

// The callback runs under the lock, with the limits of change_window. Unlike set_window_state,
// this does not pass the foreground on when the edit hides the window.
std::expected<void, std::string> Desktop::edit_window(WindowHandle handle,
                                                     const std::function<void(Window&)>& change) {
  return change_window(handle, change);
}

// Unlike bring_to_front, this leaves a hidden or minimised window in that state, even when it is
// activated.
std::expected<void, std::string> Desktop::raise_window(WindowHandle handle, bool activate) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(state_.windows, handle, &Window::handle);
  if (it == state_.windows.end()) return std::unexpected(no_window(handle));
  ++it->version;
  std::rotate(state_.windows.begin(), it, it + 1);
  if (activate) state_.foreground = handle;
  ++state_.generation;
  return {};
}

// With the lock held: the foreground passes to the topmost visible, restored window.
void Desktop::refocus_after_close() {
  // Stays null if no window qualifies.
  state_.foreground = kNullWindow;
  for (const auto& w : state_.windows) {
    if (w.visible && !w.minimized) {
      state_.foreground = w.handle;
      return;
    }
  }
}

std::expected<void, std::string> Desktop::close_window(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(state_.windows, handle, &Window::handle);
  if (it == state_.windows.end()) return std::unexpected(no_window(handle));
  state_.windows.erase(it);
  // Must follow the erase, or the search could choose the very window being closed.
  if (state_.foreground == handle) refocus_after_close();
  ++state_.generation;
  return {};
}

// Call with the lock held. Goes 4 above the highest handle in use but never below the first: with
// 0x20010 and 0x20020 open it gives 0x20024.
WindowHandle Desktop::fresh_handle() const {
  std::uintptr_t next = kFirstWindowHandle;
  for (const auto& w : state_.windows) next = std::max(next, static_cast<std::uintptr_t>(w.handle) + 4);
  return WindowHandle{next};
}

std::expected<WindowHandle, std::string> Desktop::open_window(Window window) {
  std::lock_guard lock(mutex_);
  if (!known_pid(state_, window.pid)) return std::unexpected(fmt::format("no process {}", window.pid));
  // A handle chosen by the caller is kept, and the check below rejects it if it is in use.
  if (window.handle == kNullWindow) window.handle = fresh_handle();
  if (std::ranges::find(state_.windows, window.handle, &Window::handle) != state_.windows.end())
    return std::unexpected(fmt::format("window 0x{:X} exists already", static_cast<std::uintptr_t>(window.handle)));
  // Being on top does not make it the foreground window; that takes a separate call.
  state_.windows.insert(state_.windows.begin(), window);
  ++state_.generation;
  return window.handle;
}

std::expected<void, std::string> Desktop::start_process(Process process) {
  std::lock_guard lock(mutex_);
  if (process.pid == 0 || known_pid(state_, process.pid))
    return std::unexpected(fmt::format("process id {} is taken", process.pid));
  state_.processes.push_back(std::move(process));
  ++state_.generation;
  return {};
}

std::expected<void, std::string> Desktop::end_process(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(state_.processes, pid, &Process::pid);
  if (it == state_.processes.end()) return std::unexpected(fmt::format("no process {}", pid));
  state_.processes.erase(it);
  // Worked out before the windows are erased, because the foreground handle can be traced to its
  // process only while its window is listed.
  const bool had_foreground = std::ranges::any_of(
      state_.windows, [&](const Window& w) { return w.pid == pid && w.handle == state_.foreground; });
  std::erase_if(state_.windows, [&](const Window& w) { return w.pid == pid; });
  if (had_foreground) refocus_after_close();
  ++state_.generation;
  return {};
}

void Desktop::set_key(KeyEvent event) {
  std::lock_guard lock(mutex_);
  // Held keys form a set, so a repeated press changes nothing and a single release clears the key.
  if (event.down)
    state_.keys_down.insert(event.vk);
  else
    state_.keys_down.erase(event.vk);
}

runtime::Clock& Desktop::clock() const {
  std::lock_guard lock(mutex_);
  return *clock_;
}

// Null brings back the system clock. The desktop does not own the clock, so it must outlive its
// use here, including references already obtained from clock().
void Desktop::set_clock(runtime::Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock != nullptr ? clock : &runtime::system_clock();
}

Desktop& desktop() {
  // Initialised once, even if several threads arrive together, and never deleted, so code running
  // during program exit can still use it.
  static Desktop* instance = [] {
    auto state = desktop_from_env();
    if (!state) {
      log::error(log::target::platform, "Virtual desktop: {}; using the built-in desktop", state.error());
      return new Desktop(default_desktop());
    }
    return new Desktop(std::move(*state));
  }();
  return *instance;
}

}  // namespace orvex::platform::sim
