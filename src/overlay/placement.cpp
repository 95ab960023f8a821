/*
 * Scales the size and margin first, then anchors them to the corner, and clamps last.
 */
#include "overlay/placement.hpp"

#include <algorithm>
#include <cmath>

namespace orvex::overlay {

platform::Rect overlay_rect(const platform::Rect& work, std::uint32_t dpi, settings::OverlayCorner corner) {
  // A DPI of 0 counts as 96. At 144 the scale is 1.5, giving 522 x 684 with a margin of 30.
  const double scale = static_cast<double>(dpi == 0 ? kBaseDpi : dpi) / kBaseDpi;
  const auto device = [scale](double logical) { return static_cast<std::int32_t>(std::lround(logical * scale)); };
  const std::int32_t width = device(kOverlayWidth), height = device(kOverlayHeight), margin = device(kOverlayMargin);
  std::int32_t x = corner == settings::OverlayCorner::TopLeft ? work.left + margin : work.right - width - margin;
  std::int32_t y = corner == settings::OverlayCorner::BottomRight ? work.bottom - height - margin : work.top + margin;
  // A work area smaller than the window keeps the window's top-left corner inside it.
  x = std::max(work.left, std::min(x, work.right - width));
  // The outer max wins: a work area from 0 to 400 gives min(y, -56), then 0.
  y = std::max(work.top, std::min(y, work.bottom - height));
  return platform::Rect{x, y, x + width, y + height};
}

}  // namespace orvex::overlay
