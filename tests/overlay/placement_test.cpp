// Where the overlay goes: its corner of the work area, in device pixels.
#include <gtest/gtest.h>

#include "overlay/placement.hpp"

namespace orvex::overlay {
namespace {

using platform::Rect;
using settings::OverlayCorner;

TEST(OverlayPlacement, CornersOfTheWorkAreaScaledByTheMonitorDpi) {
  struct Case {
    Rect work;
    std::uint32_t dpi;
    OverlayCorner corner;
    Rect expected;
  };
  const Case cases[] = {
      {kFallbackWorkArea, 96, OverlayCorner::TopRight, {1552, 20, 1900, 476}},
      {kFallbackWorkArea, 96, OverlayCorner::TopLeft, {20, 20, 368, 476}},
      {kFallbackWorkArea, 96, OverlayCorner::BottomRight, {1552, 564, 1900, 1020}},
      // 150 %: 522 x 684 with a 30-pixel margin.
      {{1920, 0, 4480, 1400}, 144, OverlayCorner::TopRight, {3928, 30, 4450, 714}},
      {{1920, 0, 4480, 1400}, 144, OverlayCorner::BottomRight, {3928, 686, 4450, 1370}},
      // A work area too small for the window keeps its top-left corner inside.
      {{0, 0, 300, 400}, 96, OverlayCorner::BottomRight, {0, 0, 348, 456}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_rect(c.work, c.dpi, c.corner), c.expected) << c.dpi << " " << static_cast<int>(c.corner);
  }
}

}  // namespace
}  // namespace orvex::overlay
