// The display queries of platform/gdi.hpp on the virtual desktop: names, devices and modes
// from its monitors and adapters, module names from its processes. Each reads a snapshot
// of the desktop; any thread.
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/gdi.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/wide_text.hpp"

namespace orvex::platform {

namespace {

// Display numbers start at 1, so index 0 gives \\.\DISPLAY1. The lookup below rebuilds these names
// rather than parsing them, so a name keeps its meaning only while the order of the monitors stays
// the same.
std::string device_name_of(std::size_t index) { return fmt::format("\\\\.\\DISPLAY{}", index + 1); }

// The monitor whose GDI device name is `device_name`.
std::optional<sim::Monitor> monitor_named(std::string_view device_name) {
  const auto monitors = sim::desktop().snapshot().monitors;
  // The match is exact and case-sensitive; an unknown or empty name gives nullopt.
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (device_name_of(i) == device_name) return monitors[i];
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<DisplayConfigPath>, HResult> query_display_config() {
  // The first injected failure found ends the call, before the second is asked for.
  if (auto hr = sim::take_failure("GetDisplayConfigBufferSizes")) return std::unexpected(*hr);
  if (auto hr = sim::take_failure("QueryDisplayConfig")) return std::unexpected(*hr);
  std::vector<DisplayConfigPath> paths;
  const auto count = sim::desktop().snapshot().monitors.size();
  // Source ids are monitor indexes and target ids are the index plus 0x100; the two name queries
  // below rely on this. The second monitor gets source 1 and target 0x101, which leads back to
  // "Virtual Monitor 2".
  for (std::uint32_t i = 0; i < count; ++i) paths.push_back({0, i, 0, 0x100 + i});
  return paths;
}

std::expected<std::u16string, HResult> display_config_source_name(const DisplayConfigPath& path) {
  if (auto hr = sim::take_failure("DisplayConfigGetDeviceInfo")) return std::unexpected(*hr);
  if (path.source_id >= sim::desktop().snapshot().monitors.size()) return std::unexpected(E_INVALIDARG);
  return utf16_from_utf8(device_name_of(path.source_id));
}

std::expected<std::u16string, HResult> display_config_target_name(const DisplayConfigPath& path) {
  if (auto hr = sim::take_failure("DisplayConfigGetDeviceInfo")) return std::unexpected(*hr);
  // For an id below 0x100 this unsigned subtraction wraps, so the index may be used only after the
  // range check that follows.
  const auto index = path.target_id - 0x100;
  if (path.target_id < 0x100 || index >= sim::desktop().snapshot().monitors.size())
    return std::unexpected(E_INVALIDARG);
  return utf16_from_utf8(fmt::format("Virtual Monitor {}", index + 1));
}

std::expected<std::u16string, HResult> display_device_string(std::string_view device_name, std::uint32_t index) {
  if (auto hr = sim::take_failure("EnumDisplayDevicesW")) return std::unexpected(*hr);
  // Each monitor has a single device, at index 0; a higher index fails just as an unknown name
  // does.
  if (index != 0 || !monitor_named(device_name)) return std::unexpected(E_INVALIDARG);
  // Monitors are not matched to adapters here: each reports the first adapter's name.
  const auto adapters = sim::desktop().adapters();
  return utf16_from_utf8(adapters.empty() ? "Microsoft Basic Display Adapter" : adapters.front().name);
}

std::expected<DisplayMode, HResult> current_display_mode(std::string_view device_name) {
  if (auto hr = sim::take_failure("EnumDisplaySettingsW")) return std::unexpected(*hr);
  auto monitor = monitor_named(device_name);
  if (!monitor) return std::unexpected(E_INVALIDARG);
  return DisplayMode{static_cast<std::uint32_t>(monitor->rect.width()),
                     static_cast<std::uint32_t>(monitor->rect.height()), monitor->refresh_hz};
}

std::expected<std::u16string, HResult> module_base_name(std::uint32_t pid) {
  if (auto hr = sim::take_failure("GetModuleBaseNameW")) return std::unexpected(*hr);
  auto path = process_image_path(pid, 32768);
  if (!path) return std::unexpected(path.error());
  // Both separators count, so C:\a/b.exe gives b.exe; a path without one is returned whole.
  const auto slash = path->find_last_of(u"\\/");
  return slash == std::u16string::npos ? *path : path->substr(slash + 1);
}

// The size is the primary monitor's, or 0 when there is none. Every metric other than SM_CXSCREEN
// gets the height.
int system_metric(SystemMetric metric) {
  for (const auto& m : sim::desktop().snapshot().monitors)
    if (m.primary) return metric == SystemMetric::SM_CXSCREEN ? m.rect.width() : m.rect.height();
  return 0;
}

}  // namespace orvex::platform
