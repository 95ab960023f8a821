// See display_loss.hpp.
#include "framework/gtk/display_loss.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>

namespace orvex::framework::gtk {
namespace {

std::atomic<App*> watching{nullptr};

// Called by Xlib, on the thread that found the connection gone; nothing may unwind into it
// and it never returns (Xlib would end the process with no orderly end).
int on_display_lost(Display*) {
  App* app = watching.load();
  if (app != nullptr) {
    try {
      app->host_lost("the display went away");
    } catch (...) {
    }
  }
  _exit(1);
}

}  // namespace

void stop_watching_the_display(const App& app) {
  App* expected = const_cast<App*>(&app);
  watching.compare_exchange_strong(expected, nullptr);
}

void end_in_order_when_the_display_goes(App& app) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  watching = &app;
  XSetIOErrorHandler(on_display_lost);
}

}  // namespace orvex::framework::gtk
