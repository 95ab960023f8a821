#pragma once

namespace orvex::framework {
// Routes GLib's structured log records (GLib, GIO, libsoup, GTK, WebKit) into the
// product's logger, with the log domain as the target.
void route_glib_logs();
}  // namespace orvex::framework
