#pragma once
// The desktop's windows, monitors and processes as the product asks for them: window
// enumeration, the foreground window, window rectangles, styles, owner process and title,
// the monitors with their work areas, and a process's executable image.
//
// Calls that fail on Windows with a result code give that code; the queries that Windows
// answers with a plain yes/no or a zero answer the same way here.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/system_error.hpp"

namespace orvex::platform {

// A window handle; the zero value is the null handle.
enum class WindowHandle : std::uintptr_t {};
// A monitor handle; the zero value is the null handle.
enum class MonitorHandle : std::uintptr_t {};

inline constexpr WindowHandle kNullWindow{0};
inline constexpr MonitorHandle kNullMonitor{0};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const Rect&) const = default;
};

// Window styles (GWL_STYLE) and extended styles (GWL_EXSTYLE).
inline constexpr std::uint32_t WS_POPUP = 0x80000000;
inline constexpr std::uint32_t WS_CHILD = 0x40000000;
inline constexpr std::uint32_t WS_MINIMIZE = 0x20000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_MAXIMIZE = 0x01000000;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr std::uint32_t WS_EX_TOPMOST = 0x00000008;
inline constexpr std::uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000;
inline constexpr std::uint32_t WS_EX_TRANSPARENT = 0x00000020;
inline constexpr std::uint32_t WS_EX_LAYERED = 0x00080000;
inline constexpr std::uint32_t WS_EX_NOACTIVATE = 0x08000000;

// SetWindowDisplayAffinity: shown normally, or left out of every screen capture.
inline constexpr std::uint32_t WDA_NONE = 0x00000000;
inline constexpr std::uint32_t WDA_EXCLUDEFROMCAPTURE = 0x00000011;

// SetWindowPos: the band above every window that is not topmost, and the flags used here.
inline constexpr WindowHandle HWND_TOPMOST{static_cast<std::uintptr_t>(-1)};
inline constexpr std::uint32_t SWP_NOACTIVATE = 0x0010;
inline constexpr std::uint32_t SWP_SHOWWINDOW = 0x0040;

// ShowWindow commands used here.
enum class ShowCommand : std::int32_t { SW_HIDE = 0, SW_SHOWNOACTIVATE = 4 };

// What MonitorFromPoint / MonitorFromWindow give when nothing matches.
enum class MonitorFallback : std::uint32_t {
  MONITOR_DEFAULTTONULL = 0,
  MONITOR_DEFAULTTOPRIMARY = 1,
  MONITOR_DEFAULTTONEAREST = 2,
};

struct MonitorInfo {
  Rect monitor;  // rcMonitor, in desktop coordinates
  Rect work;     // rcWork: the monitor less the task bar
  bool primary = false;
  std::string device_name;  // "\\.\DISPLAY1"
};

// The window of the desktop itself; the top-level windows are its children.
WindowHandle desktop_window();
// The window the user works in, or the null handle.
WindowHandle foreground_window();
// The child windows of `parent` in enumeration order (for the desktop window: the top-level
// windows, topmost first).
std::expected<std::vector<WindowHandle>, HResult> enum_child_windows(WindowHandle parent);

bool is_window(WindowHandle window);
bool is_window_visible(WindowHandle window);
bool is_iconic(WindowHandle window);  // minimised
bool is_zoomed(WindowHandle window);  // maximised
// The id of the process that owns the window; 0 when it is no window.
std::uint32_t window_process_id(WindowHandle window);
// GetWindowLongW with GWL_STYLE / GWL_EXSTYLE; 0 when it is no window.
std::uint32_t window_style(WindowHandle window);
std::uint32_t window_ex_style(WindowHandle window);
// GetWindowTextLengthW: the title's length in UTF-16 units (0 when there is none or it is
// no window). GetWindowTextW: the title as the window holds it, in UTF-16; Windows does not
// check titles, so unpaired surrogates can reach the caller (platform/wide_text.hpp).
int window_text_length(WindowHandle window);
std::u16string window_text(WindowHandle window);
std::string window_class_name(WindowHandle window);
// The client area, at (0, 0); empty for a minimised window.
std::expected<Rect, HResult> client_rect(WindowHandle window);
// The outer rectangle in desktop coordinates.
std::expected<Rect, HResult> window_rect(WindowHandle window);

// CreateWindowExW of a hidden top-level window owned by this process.
std::expected<WindowHandle, HResult> create_window(std::uint32_t ex_style, std::string class_name,
                                                   std::u16string title, std::uint32_t style, Rect rect);
// SetWindowLongW with GWL_EXSTYLE.
std::expected<void, HResult> set_window_ex_style(WindowHandle window, std::uint32_t ex_style);
// SetWindowDisplayAffinity / GetWindowDisplayAffinity (WDA_NONE when it is no window).
std::expected<void, HResult> set_window_display_affinity(WindowHandle window, std::uint32_t affinity);
std::uint32_t window_display_affinity(WindowHandle window);
// SetWindowPos: moves and sizes the window to `rect` (desktop coordinates, device pixels);
// HWND_TOPMOST as `insert_after` puts it in the topmost band. SWP_SHOWWINDOW shows it;
// without SWP_NOACTIVATE it also becomes the foreground window.
std::expected<void, HResult> set_window_pos(WindowHandle window, WindowHandle insert_after, Rect rect,
                                            std::uint32_t flags);
// ShowWindow: true when the window was visible before.
bool show_window(WindowHandle window, ShowCommand command);

// The monitors in EnumDisplayMonitors order.
std::expected<std::vector<MonitorHandle>, HResult> enum_display_monitors();
MonitorHandle monitor_from_point(Point point, MonitorFallback fallback);
// The monitor holding most of the window.
MonitorHandle monitor_from_window(WindowHandle window, MonitorFallback fallback);
std::expected<MonitorInfo, HResult> monitor_info(MonitorHandle monitor);
// Dots per inch of the monitor (96 at 100 % scaling).
std::expected<std::uint32_t, HResult> monitor_dpi(MonitorHandle monitor);
// Vertical refresh rate in hertz.
std::expected<std::uint32_t, HResult> monitor_refresh_rate(MonitorHandle monitor);

// The id of this process.
std::uint32_t current_process_id();
// OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION and QueryFullProcessImageNameW into a
// buffer of `buffer_units` UTF-16 units: the full path of the process's executable
// ("C:\Games\Game.exe"), in UTF-16. Fails for pid 0, for a process that is gone, for one
// that refuses the query (a protected process), and with HRESULT_INSUFFICIENT_BUFFER for a
// path that does not fit the buffer with its terminating null.
std::expected<std::u16string, HResult> process_image_path(std::uint32_t pid, std::size_t buffer_units);

}  // namespace orvex::platform
