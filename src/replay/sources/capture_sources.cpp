/*
 * Lists what can be recorded and turns the lists into JSON. Each list starts from a platform
 * enumeration of handles, and a describe step then makes one record per handle. The two steps
 * differ in strictness: a monitor gets a record even when its details cannot be read, while a
 * window without a usable title or size is left out. Nothing is cached, so a monitor's index is
 * only its place in the enumeration that produced it.
 */
#include "replay/sources/capture_sources.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/gdi.hpp"
#include "platform/wide_text.hpp"
#include "platform/windows.hpp"
#include "replay/capture/game_detection.hpp"
#include "replay/capture/unicode_case.hpp"
#include "settings/text.hpp"

namespace orvex::replay::sources {

namespace {

namespace p = orvex::platform;

// Compared with the whole trimmed title, case included: "Replay" is hidden, "Replay 2" is not.
constexpr std::array<std::string_view, 4> kHiddenTitles = {"Replay", "Replay Overlay", "Program Manager",
                                                           "Windows Input Experience"};
// Both limits must be met: a 120 x 80 window is listed, a 119 x 600 one is not.
constexpr std::int32_t kMinWindowWidth = 120;
constexpr std::int32_t kMinWindowHeight = 80;

// Text up to its first NUL.
std::u16string_view up_to_nul(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }

// Folds only A to Z, so the bytes of multi-byte UTF-8 characters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// Falls from the friendly name to the device name to a number counted from one, so index 0 becomes
// "Display 1". The number is needed when the monitor's info could not be read, because the device
// name is then empty.
std::string monitor_name(std::size_t index, const std::string& device) {
  if (auto friendly = query_monitor_names(device)) return *friendly;
  if (!device.empty()) return device;
  return fmt::format("Display {}", index + 1);
}

// The text is cut at its NUL and checked as UTF-16 before it is converted; a failure at either
// lookup or check gives the generic name.
std::string monitor_gpu(bool have_info, const std::string& device) {
  if (!have_info) return "GPU Display";
  auto text = p::display_device_string(device, 0);
  if (!text || !capture::valid_utf16(up_to_nul(*text))) return "GPU Display";
  return p::utf8_from_utf16(up_to_nul(*text));
}

MonitorInfo describe_monitor(std::size_t index, p::MonitorHandle handle, p::MonitorHandle primary) {
  auto info = p::monitor_info(handle);
  const std::string device = info ? std::string(info->device_name.substr(0, info->device_name.find('\0'))) : "";
  // Each value of the mode is asked for by a call of its own and falls back on its own.
  auto mode_value = [&](std::uint32_t p::DisplayMode::*field, std::uint32_t fallback) {
    if (!info) return fallback;
    auto mode = p::current_display_mode(device);
    return mode ? (*mode).*field : fallback;
  };
  // A null handle and an all-ones handle both count as having no primary monitor. The first
  // enumerated monitor is then marked instead.
  const auto all_ones = p::MonitorHandle{std::numeric_limits<std::uintptr_t>::max()};
  const bool no_primary = primary == p::kNullMonitor || primary == all_ones;
  return MonitorInfo{index,
                     monitor_name(index, device),
                     monitor_gpu(info.has_value(), device),
                     mode_value(&p::DisplayMode::width, 1920),
                     mode_value(&p::DisplayMode::height, 1080),
                     mode_value(&p::DisplayMode::frequency, 60),
                     no_primary ? index == 0 : handle == primary};
}

std::vector<MonitorInfo> list_monitors() {
  // The primary monitor has its top left corner at the desktop's origin, so the point (0, 0) finds
  // it. The null fallback keeps a neighbouring monitor from being returned in its place.
  const auto primary = p::monitor_from_point({0, 0}, p::MonitorFallback::MONITOR_DEFAULTTONULL);
  auto monitors = p::enum_display_monitors();
  std::vector<MonitorInfo> out;
  if (!monitors) return out;
  for (std::size_t i = 0; i < monitors->size(); ++i) out.push_back(describe_monitor(i, (*monitors)[i], primary));
  return out;
}

std::string process_name(p::WindowHandle window) {
  const auto pid = p::window_process_id(window);
  if (pid == 0) return "Application";
  auto name = p::module_base_name(pid);
  if (!name || name->empty() || !capture::valid_utf16(*name)) return "Application";
  return p::utf8_from_utf16(*name);
}

std::optional<WindowInfo> describe_window(p::WindowHandle window) {
  // Trimming comes first, so a title of nothing but spaces counts as empty and the hidden titles
  // match despite padding.
  const std::string title(settings::trim_white_space(p::utf8_from_utf16(p::window_text(window))));
  if (title.empty() || std::ranges::find(kHiddenTitles, title) != kHiddenTitles.end()) return std::nullopt;
  auto rect = p::window_rect(window);
  if (!rect || rect->width() < kMinWindowWidth || rect->height() < kMinWindowHeight) return std::nullopt;
  return WindowInfo{title, process_name(window), std::max(rect->width(), 0), std::max(rect->height(), 0)};
}

std::vector<WindowInfo> list_windows() {
  std::vector<WindowInfo> out;
  auto windows = capture::capturable_windows();
  if (!windows) return out;
  // Windows that fail the description are skipped without a gap, and the rest keep the
  // enumeration's order.
  for (auto window : *windows)
    if (auto info = describe_window(window)) out.push_back(std::move(*info));
  return out;
}

}  // namespace

CaptureSources enumerate_capture_sources() { return {list_monitors(), list_windows()}; }

std::optional<std::string> query_monitor_names(std::string_view device_name) {
  auto paths = p::query_display_config();
  if (!paths) return std::nullopt;
  const auto wanted = settings::trim_white_space(device_name);
  for (const auto& path : *paths) {
    auto source = p::display_config_source_name(path);
    // The GDI device name belongs to the path's source and the friendly name to its target, so the
    // match is made on one and the answer read from the other.
    if (!source || !equal_ignoring_ascii_case(p::utf8_from_utf16(up_to_nul(*source)), wanted)) continue;
    auto target = p::display_config_target_name(path);
    // Cloned displays share one source across several paths, so an unreadable or blank target name
    // moves on to the next path instead of ending the search.
    if (!target) continue;
    const std::string name(settings::trim_white_space(p::utf8_from_utf16(up_to_nul(*target))));
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// The ordered JSON type keeps the keys in the order written here.
nlohmann::ordered_json serialize_monitor_info(const MonitorInfo& m) {
  return {{"index", m.index},   {"name", m.name},           {"gpu", m.gpu},
          {"width", m.width},   {"height", m.height},       {"refresh_hz", m.refresh_hz},
          {"is_primary", m.is_primary}};
}

nlohmann::ordered_json serialize_window_info(const WindowInfo& w) {
  return {{"title", w.title}, {"process_name", w.process_name}, {"width", w.width}, {"height", w.height}};
}

nlohmann::ordered_json serialize_capture_sources(const CaptureSources& sources) {
  // Created as an array explicitly, so that an empty list is written as [] and not as null.
  auto monitors = nlohmann::ordered_json::array();
  for (const auto& m : sources.monitors) monitors.push_back(serialize_monitor_info(m));
  auto windows = nlohmann::ordered_json::array();
  for (const auto& w : sources.windows) windows.push_back(serialize_window_info(w));
  return {{"monitors", std::move(monitors)}, {"windows", std::move(windows)}};
}

}  // namespace orvex::replay::sources
