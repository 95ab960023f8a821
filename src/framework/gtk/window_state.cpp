// Tells the App what the user or the window manager did to a window: maximised and
// minimised (the window state GDK reads from the window manager), focus, and the inner
// size in logical pixels. UI thread: these are GTK's signal handlers.
#include <functional>

#include "framework/app.hpp"
#include "framework/callback_edge.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

void report(WebWindow& w, std::string_view what, const std::function<void(WindowState&)>& change) {
  at_edge(log::target::gtk_host, what, [&] { w.host->app.host_window_state(w.label, change); });
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  const GdkWindowState now = event->new_window_state;
  report(*static_cast<WebWindow*>(data), "a window state report", [now](WindowState& s) {
    s.maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.minimized = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  const bool in = event->in != 0;
  report(*static_cast<WebWindow*>(data), "a focus report", [in](WindowState& s) { s.focused = in; });
  return FALSE;
}

// GDK gives a configure event in logical pixels; the window has no frame of its own
// drawn by GTK around the view, so this is the inner size.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  const double width = event->width, height = event->height;
  report(*static_cast<WebWindow*>(data), "a size report", [width, height](WindowState& s) {
    s.width = width;
    s.height = height;
  });
  return FALSE;
}

}  // namespace

void connect_state_reports(WebWindow& w) {
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
}

}  // namespace orvex::framework::gtk
