#pragma once
// The capture sources the recorder page offers: the monitors (by their position in
// enumeration order) and the capturable top-level windows (by title), with what the page
// shows of each. Reads the desktop through plain system calls; keeps no state; any thread
// (the commands run it on the blocking pool).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::replay::sources {

struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::string gpu;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool is_primary = false;
};

struct WindowInfo {
  std::string title;
  std::string process_name;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct CaptureSources {
  std::vector<MonitorInfo> monitors;
  std::vector<WindowInfo> windows;
};

// Never fails: missing details take their fallbacks and a failed enumeration lists nothing.
CaptureSources enumerate_capture_sources();

// The friendly name of the monitor whose GDI device name is `device_name`, or none.
std::optional<std::string> query_monitor_names(std::string_view device_name);

nlohmann::ordered_json serialize_monitor_info(const MonitorInfo& monitor);
nlohmann::ordered_json serialize_window_info(const WindowInfo& window);
nlohmann::ordered_json serialize_capture_sources(const CaptureSources& sources);

}  // namespace orvex::replay::sources
