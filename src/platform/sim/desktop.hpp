#pragma once
// The virtual desktop the stand-ins of the platform seam work on: monitors, windows,
// processes, GPU adapters, audio endpoints, the physical key state and whether content on
// screen is still or changing. One per process, built on first use from the desktop file
// named by ORVEX_SIM_DESKTOP, else the built-in default (one 1920x1080 monitor, a game in
// the foreground, an NVIDIA adapter).
//
// Reads take a copy under the desktop's lock; changes are applied under it and bump
// `generation`, so a capture of still content can tell that something moved.
#include "platform/sim/sim_only.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows.hpp"
#include "runtime/clock.hpp"

namespace orvex::platform::sim {

// Still content shows the same picture until something on the desktop changes; changing
// content (a game, a video) has a new picture at every refresh of the display.
enum class Content { Still, Changing };

struct Monitor {
  MonitorHandle handle{};
  Rect rect;  // desktop coordinates
  Rect work;  // less the task bar
  std::uint32_t dpi = 96;
  std::uint32_t refresh_hz = 60;
  bool primary = false;
  Content content = Content::Still;
};

struct Window {
  WindowHandle handle{};
  // UTF-16 as Windows holds it: a title may carry unpaired surrogates.
  std::u16string title;
  std::string class_name;
  std::uint32_t pid = 0;
  Rect rect;  // outer rectangle, desktop coordinates
  std::uint32_t style = WS_OVERLAPPEDWINDOW;  // without the visible/minimise/maximise bits
  std::uint32_t ex_style = 0;
  std::uint32_t display_affinity = 0;  // WDA_EXCLUDEFROMCAPTURE: no capture shows it
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  Content content = Content::Still;
  // Bumped by every change to this window (moved, resized, shown, restored, retitled).
  std::uint64_t version = 0;

  // The style as GetWindowLongW reports it: with WS_VISIBLE, WS_MINIMIZE, WS_MAXIMIZE.
  std::uint32_t full_style() const;
};

struct Process {
  std::uint32_t pid = 0;
  std::u16string image;  // full Windows path of the executable, UTF-16
  // OpenProcess is refused (anti-cheat, system processes).
  bool protected_process = false;
};

enum class GpuVendor { Nvidia, Amd, Intel };

struct Adapter {
  GpuVendor vendor = GpuVendor::Nvidia;
  std::string name;
  std::uint32_t vendor_id = 0;  // PCI vendor: 0x10DE, 0x1002, 0x8086
  std::uint64_t dedicated_memory = 0;  // bytes
};

struct DesktopState {
  std::vector<Monitor> monitors;  // EnumDisplayMonitors order
  std::vector<Window> windows;    // z-order, topmost first
  std::vector<Process> processes;
  std::vector<Adapter> adapters;  // empty: no GPU
  // Left for the audio stand-ins to define; kept as read from the desktop file.
  std::vector<nlohmann::json> audio_endpoints;
  WindowHandle foreground{};
  std::set<std::uint16_t> keys_down;  // virtual-key codes held
  std::uint64_t generation = 0;       // bumped by every change
};

// A key press or release as the keyboard reports it.
struct KeyEvent {
  std::uint16_t vk = 0;
  bool down = true;
};

class Desktop {
 public:
  explicit Desktop(DesktopState state);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  DesktopState snapshot() const;
  std::optional<Window> window(WindowHandle handle) const;
  std::optional<Monitor> monitor(MonitorHandle handle) const;
  std::optional<Process> process(std::uint32_t pid) const;
  WindowHandle foreground() const;
  std::vector<Adapter> adapters() const;
  std::uint64_t generation() const;
  bool key_down(std::uint16_t vk) const;

  // Replaces everything (tests; the desktop file at start).
  void reset(DesktopState state);

  // Changes; each fails with a text naming what it could not find.
  std::expected<void, std::string> bring_to_front(WindowHandle handle);
  std::expected<void, std::string> set_window_rect(WindowHandle handle, Rect rect);
  std::expected<void, std::string> set_window_state(WindowHandle handle, std::optional<bool> visible,
                                                    std::optional<bool> minimized,
                                                    std::optional<bool> maximized);
  std::expected<void, std::string> set_window_title(WindowHandle handle, std::u16string title);
  std::expected<void, std::string> set_window_content(WindowHandle handle, Content content);
  // Any other change of one window's fields (styles, affinity).
  std::expected<void, std::string> edit_window(WindowHandle handle, const std::function<void(Window&)>& change);
  // Puts the window on top of the z-order; `activate` also makes it the foreground window.
  std::expected<void, std::string> raise_window(WindowHandle handle, bool activate);
  std::expected<void, std::string> close_window(WindowHandle handle);
  // Adds a window on top of the z-order; a null handle gets a fresh one. Its pid must name
  // a known process (or this process). Gives the handle.
  std::expected<WindowHandle, std::string> open_window(Window window);
  std::expected<void, std::string> start_process(Process process);
  // Ends the process and closes its windows.
  std::expected<void, std::string> end_process(std::uint32_t pid);
  void set_key(KeyEvent event);

  // The clock the stand-ins read; the system clock unless a test sets another.
  runtime::Clock& clock() const;
  void set_clock(runtime::Clock* clock);

 private:
  template <class F>
  std::expected<void, std::string> change_window(WindowHandle handle, F&& change);
  WindowHandle fresh_handle() const;
  void refocus_after_close();

  mutable std::mutex mutex_;
  DesktopState state_;
  runtime::Clock* clock_;
};

// The process's desktop (built on first use).
Desktop& desktop();

// The built-in desktop: one 1920x1080 monitor, a game window in the foreground, an
// NVIDIA adapter.
DesktopState default_desktop();

// The desktop file's JSON form (documented in the README). Reading fails with a text that
// names the offending field.
std::expected<DesktopState, std::string> desktop_from_json(const nlohmann::json& json);
nlohmann::json desktop_to_json(const DesktopState& state);
nlohmann::json window_to_json(const Window& window);
std::expected<Window, std::string> window_from_json(const nlohmann::json& json);
std::expected<Process, std::string> process_from_json(const nlohmann::json& json);

// The desktop named by ORVEX_SIM_DESKTOP, or the default when the variable is unset or
// empty. A file that cannot be read is an error (the caller logs it and keeps the default).
std::expected<DesktopState, std::string> desktop_from_env();

}  // namespace orvex::platform::sim
