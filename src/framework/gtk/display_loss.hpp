#pragma once
// The X display going away (its server ended, as when `xvfb-run` is interrupted): Xlib calls
// its I/O error handler and ends the process once the handler returns, and GDK's handler
// ends it at once with no word. This one hands the end to the App (App::host_lost), which
// ends the process in order and does not come back. UI thread; one App per process.
#include "framework/app.hpp"

namespace orvex::framework::gtk {

// Replaces GDK's handler on an X11 display; other displays keep theirs.
void end_in_order_when_the_display_goes(App& app);
// The App is going: a display lost from now on ends the process at once, as GDK's would.
void stop_watching_the_display(const App& app);

}  // namespace orvex::framework::gtk
