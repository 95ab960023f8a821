#pragma once
// What the product reads of the displays and draws with GDI: the display configuration
// (monitor friendly names), display devices and modes, a process's module name, the screen
// metrics, and the few GDI calls a still image of the screen or of a window needs.
//
// GDI handles are plain values here as on Windows; the caller releases each one it made
// (product code wraps them in owners). Every call may run on any thread; device contexts
// and bitmaps are not shared between threads by their callers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.hpp"
#include "platform/windows.hpp"

namespace orvex::platform {

// One active path of QueryDisplayConfig (QDC_ONLY_ACTIVE_PATHS).
struct DisplayConfigPath {
  std::uint32_t source_adapter = 0;
  std::uint32_t source_id = 0;
  std::uint32_t target_adapter = 0;
  std::uint32_t target_id = 0;
};

// GetDisplayConfigBufferSizes and QueryDisplayConfig: the active paths.
std::expected<std::vector<DisplayConfigPath>, HResult> query_display_config();
// DisplayConfigGetDeviceInfo for the source device name: its viewGdiDeviceName.
std::expected<std::u16string, HResult> display_config_source_name(const DisplayConfigPath& path);
// DisplayConfigGetDeviceInfo for the target device name: its monitorFriendlyDeviceName.
std::expected<std::u16string, HResult> display_config_target_name(const DisplayConfigPath& path);

// EnumDisplayDevicesW under `device_name` ("\\.\DISPLAY1"): DeviceString of the device at `index`.
std::expected<std::u16string, HResult> display_device_string(std::string_view device_name, std::uint32_t index);

// EnumDisplaySettingsW with ENUM_CURRENT_SETTINGS.
struct DisplayMode {
  std::uint32_t width = 0;   // dmPelsWidth
  std::uint32_t height = 0;  // dmPelsHeight
  std::uint32_t frequency = 0;  // dmDisplayFrequency
};
std::expected<DisplayMode, HResult> current_display_mode(std::string_view device_name);

// OpenProcess (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ) and GetModuleBaseNameW with
// no module: the executable's file name as the system reports it ("chrome.exe").
std::expected<std::u16string, HResult> module_base_name(std::uint32_t pid);

// GetSystemMetrics for the primary screen's size.
enum class SystemMetric { SM_CXSCREEN = 0, SM_CYSCREEN = 1 };
int system_metric(SystemMetric metric);

// GDI handles; the zero value is the null handle (as is all ones for a device context).
enum class DcHandle : std::uintptr_t {};
enum class GdiObject : std::uintptr_t {};
inline constexpr DcHandle kNullDc{0};
inline constexpr GdiObject kNullGdiObject{0};

// BITMAPINFOHEADER; a positive height is a bottom-up image.
struct BitmapInfoHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::uint32_t compression = 0;  // BI_RGB
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;
};

struct DibSection {
  GdiObject bitmap = kNullGdiObject;
  std::byte* bits = nullptr;  // the pixel rows, owned by the bitmap
};

inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;
inline constexpr int COLORONCOLOR = 3;
inline constexpr std::uint32_t PW_RENDERFULLCONTENT = 2;

// GetDC(NULL): the whole screen; the null handle on failure. Released by release_dc.
DcHandle get_screen_dc();
bool release_dc(DcHandle dc);
// CreateCompatibleDC; the null handle on failure. Deleted by delete_dc.
DcHandle create_compatible_dc(DcHandle dc);
bool delete_dc(DcHandle dc);
// CreateDIBSection with DIB_RGB_COLORS. Deleted by delete_object once no DC selects it.
std::expected<DibSection, HResult> create_dib_section(DcHandle dc, const BitmapInfoHeader& header);
// SelectObject: the object selected before, to be selected back before deleting.
GdiObject select_object(DcHandle dc, GdiObject object);
bool delete_object(GdiObject object);
int set_stretch_blt_mode(DcHandle dc, int mode);
bool stretch_blt(DcHandle dst, int dst_x, int dst_y, int dst_w, int dst_h, DcHandle src, int src_x, int src_y,
                 int src_w, int src_h, std::uint32_t rop);
// PrintWindow: draws the window into the bitmap selected in `dc`.
bool print_window(WindowHandle window, DcHandle dc, std::uint32_t flags);

// GDI objects this process holds now (device contexts got or made, bitmaps made).
struct GdiObjectCounts {
  std::int64_t device_contexts = 0;
  std::int64_t bitmaps = 0;
};
GdiObjectCounts live_gdi_objects();

}  // namespace orvex::platform
