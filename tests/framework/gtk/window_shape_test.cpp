// The region a page's boxes make of its window: boxes far past the window and radii of any
// size give at most the window, built from a few rows per corner.
#include <gtest/gtest.h>

#include <memory>

#include "framework/gtk/host_state.hpp"

namespace orvex::framework::gtk {
namespace {

struct RegionFree {
  void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};

TEST(WindowShape, BoxesAreClippedToTheWindowAndTheirCornersToAFewRows) {
  struct Case {
    const char* label;
    request::ShapeRect box;
    cairo_rectangle_int_t extents;
    int max_rectangles;  // rows of the corners and the middle
  };
  const Case cases[] = {
      {"the overlay's card", {4, 4.5, 340, 209, 14}, {4, 5, 340, 209}, 2 * 14 + 1},
      {"a box of 1e9 px with radius 1e9", {0, 0, 1e9, 1e9, 1e9}, {0, 0, 348, 400}, 2 * kMaxShapeRadius + 1},
      {"a box from far above the left", {-1e12, -1e12, 1e12 + 100, 1e12 + 50, 3}, {0, 0, 100, 50}, 2 * 3 + 1},
      {"a box wholly outside", {1e6, 1e6, 10, 10, 2}, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<cairo_region_t, RegionFree> region(shape_region({c.box}, 348, 400));
    cairo_rectangle_int_t extents;
    cairo_region_get_extents(region.get(), &extents);
    EXPECT_EQ(extents.x, c.extents.x) << c.label;
    EXPECT_EQ(extents.y, c.extents.y) << c.label;
    EXPECT_EQ(extents.width, c.extents.width) << c.label;
    EXPECT_EQ(extents.height, c.extents.height) << c.label;
    EXPECT_LE(cairo_region_num_rectangles(region.get()), c.max_rectangles) << c.label;
  }
}

}  // namespace
}  // namespace orvex::framework::gtk
