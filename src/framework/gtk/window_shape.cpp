// The shape of a transparent window on a screen where no compositor draws transparency
// (a bare X server, many desktops): there the X server shows the window's transparent
// pixels black, a block around what the page paints. Such a window takes the shape its
// page names (the boxes of request::SetShape), so the desktop shows around it; clicks
// outside the shape go to what lies below. Under a compositor the window stays whole:
// the shape follows a compositor that starts or ends. UI thread: GTK's handlers and the
// window requests.
#include <algorithm>
#include <cmath>
#include <memory>

#include "framework/callback_edge.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

struct RegionFree {
  void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};
using Region = std::unique_ptr<cairo_region_t, RegionFree>;

void add_rect(cairo_region_t* region, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const cairo_rectangle_int_t rect{x, y, width, height};
  cairo_region_union_rectangle(region, &rect);
}

// Page pixels to window pixels, held to [lo, hi] before the conversion (a page may name
// any finite number).
int held(double logical, int lo, int hi) { return pixels(std::clamp(logical, double(lo), double(hi))); }

// A box with rounded corners as whole pixels, clipped to the window's `width` x `height`:
// a row of a corner starts where the corner's arc crosses the middle of the row, so a
// pixel is in when most of it is. One row per pixel of radius, so the radius is held to a
// few rows whatever the page names.
void add_box(cairo_region_t* region, const request::ShapeRect& box, int width_limit, int height_limit) {
  const int left = held(box.x, 0, width_limit), top = held(box.y, 0, height_limit);
  const int width = held(box.x + box.width, 0, width_limit) - left;
  const int height = held(box.y + box.height, 0, height_limit) - top;
  if (width <= 0 || height <= 0) return;
  const double radius = std::min({box.radius, double(kMaxShapeRadius), width / 2.0, height / 2.0});
  const int band = static_cast<int>(std::ceil(radius));
  for (int row = 0; row < band; ++row) {
    const double above = radius - (row + 0.5);
    const int inset = above <= 0 ? 0 : pixels(radius - std::sqrt(radius * radius - above * above));
    add_rect(region, left + inset, top + row, width - 2 * inset, 1);
    add_rect(region, left + inset, top + height - 1 - row, width - 2 * inset, 1);
  }
  add_rect(region, left, top + band, width, height - 2 * band);
}

bool composited(const WebWindow& w) { return gdk_screen_is_composited(gtk_widget_get_screen(w.window)) != FALSE; }

void reshape(WebWindow& w) {
  GdkWindow* window = gtk_widget_get_window(w.window);
  if (!w.shapeable || window == nullptr) return;  // a window not realized yet is shaped when it is
  if (w.shape.empty() || composited(w)) {
    gdk_window_shape_combine_region(window, nullptr, 0, 0);
  } else {
    Region region(shape_region(w.shape, gdk_window_get_width(window), gdk_window_get_height(window)));
    gdk_window_shape_combine_region(window, region.get(), 0, 0);
  }
  // Drawing was held to the old shape: what the new one adds is drawn now.
  gtk_widget_queue_draw(w.window);
}

void on_realize(GtkWidget*, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "a window's shape", [&] { reshape(w); });
}

void on_composited_changed(GdkScreen*, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "a compositor change", [&] { reshape(w); });
}

}  // namespace

void follow_window_shape(WebWindow& w) {
  // An opaque window paints every pixel, and one made under a compositor may paint through
  // OpenGL: both keep their whole shape.
  if (!w.transparent || composited(w)) return;
  // GDK puts what a view paints through OpenGL into its window with GLX, and a shaped
  // window gets none of it: its pixels stay transparent. So the view of a window that may
  // be shaped paints with the CPU only (set before its page loads; a view that painted
  // through OpenGL once goes on doing so).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w.shapeable = true;
  g_signal_connect(w.window, "realize", G_CALLBACK(on_realize), &w);
  g_signal_connect(gtk_widget_get_screen(w.window), "composited-changed", G_CALLBACK(on_composited_changed), &w);
}

void stop_following_shape(WebWindow& w) {
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w.window), &w);
}

cairo_region_t* shape_region(const std::vector<request::ShapeRect>& shape, int width, int height) {
  cairo_region_t* region = cairo_region_create();
  for (const auto& box : shape) add_box(region, box, width, height);
  return region;
}

void set_window_shape(WebWindow& w, std::vector<request::ShapeRect> shape) {
  w.shape = std::move(shape);
  reshape(w);
}

}  // namespace orvex::framework::gtk
