// The window calls the product makes, on a GTK window.
#include <cmath>

#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

// Moves the window with the pointer, from the press that started it (the page's
// drag region); without one, from where the pointer is now.
void start_dragging(WebWindow& w) {
  Press press = w.press;
  if (!press.seen) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    press = Press{1, static_cast<gdouble>(x), static_cast<gdouble>(y), GDK_CURRENT_TIME, true};
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(press.button), pixels(press.x_root),
                             pixels(press.y_root), press.time);
}

// Clicks go through the window when its input shape is empty.
void ignore_cursor_events(WebWindow& w, bool on) {
  if (!on) return gtk_widget_input_shape_combine_region(w.window, nullptr);
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(w.window, nothing);
  cairo_region_destroy(nothing);
}

void set_size(WebWindow& w, const request::SetSize& r) {
  // GTK sizes a window the user cannot resize by its size request only.
  if (!w.resizable) gtk_widget_set_size_request(w.window, pixels(r.width), pixels(r.height));
  gtk_window_resize(GTK_WINDOW(w.window), pixels(r.width), pixels(r.height));
}

void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace

void apply_request(WebWindow& w, const WindowRequest& request) {
  auto* window = GTK_WINDOW(w.window);
  std::visit(
      [&]<class R>(const R& r) {
        if constexpr (std::is_same_v<R, request::Show>) {
          bring_view_to_window(w);
          gtk_widget_show(w.window);
        } else if constexpr (std::is_same_v<R, request::Hide>) {
          gtk_widget_hide(w.window);
        } else if constexpr (std::is_same_v<R, request::SetFocus>) {
          bring_view_to_window(w);  // presenting shows a hidden window
          gtk_window_present(window);
        } else if constexpr (std::is_same_v<R, request::Minimize>) {
          gtk_window_iconify(window);
        } else if constexpr (std::is_same_v<R, request::Unminimize>) {
          gtk_window_deiconify(window);
        } else if constexpr (std::is_same_v<R, request::ToggleMaximize>) {
          toggle_maximize(window);
        } else if constexpr (std::is_same_v<R, request::StartDragging>) {
          start_dragging(w);
        } else if constexpr (std::is_same_v<R, request::SetPosition>) {
          gtk_window_move(window, pixels(r.x), pixels(r.y));
        } else if constexpr (std::is_same_v<R, request::SetSize>) {
          set_size(w, r);
        } else if constexpr (std::is_same_v<R, request::SetAlwaysOnTop>) {
          gtk_window_set_keep_above(window, r.on);
        } else if constexpr (std::is_same_v<R, request::SetIgnoreCursorEvents>) {
          ignore_cursor_events(w, r.on);
        } else if constexpr (std::is_same_v<R, request::SetSkipTaskbar>) {
          gtk_window_set_skip_taskbar_hint(window, r.on);
        } else if constexpr (std::is_same_v<R, request::SetContentProtected>) {
          log::debug(log::target::gtk_host, "window `{}`: content protection is not available on this desktop",
                     w.label);
        } else if constexpr (std::is_same_v<R, request::SetShape>) {
          set_window_shape(w, r.rects);
        } else if constexpr (std::is_same_v<R, request::Destroy>) {
          // The host removes the window itself (release_web_window).
        }
      },
      request);
}

}  // namespace orvex::framework::gtk
