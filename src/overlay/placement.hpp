#pragma once
// Where the overlay goes on a monitor: its corner of the work area, with the margin and the
// window's size laid out in logical pixels and scaled by the monitor's DPI, so that the
// window is placed and sized in the same (device) units. Pure; any thread.
#include <cstdint>

#include "platform/windows.hpp"
#include "settings/overlay_config.hpp"

namespace orvex::overlay {

inline constexpr double kOverlayWidth = 348;   // logical pixels
inline constexpr double kOverlayHeight = 456;  // logical pixels
inline constexpr double kOverlayMargin = 20;   // logical pixels from the work area's edges
inline constexpr std::uint32_t kBaseDpi = 96;  // 100 % scaling

// The work area used when the monitor cannot be read.
inline constexpr platform::Rect kFallbackWorkArea{0, 0, 1920, 1040};

// The overlay's rectangle in device pixels: in `corner` of `work`, scaled by dpi / 96 and
// kept inside the work area.
platform::Rect overlay_rect(const platform::Rect& work, std::uint32_t dpi, settings::OverlayCorner corner);

}  // namespace orvex::overlay
