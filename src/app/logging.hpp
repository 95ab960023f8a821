#pragma once

namespace orvex::app {

// Installs the process-wide logger: human-readable lines on standard output with the
// level, the log target and the message; coloured unless NO_COLOR is non-empty; the
// filter is fixed at "info"; GLib's records (and so libsoup's, GTK's and WebKit's)
// go through it. A failure to install is ignored.
void install_logging();

// Whether the environment asks for colour (NO_COLOR unset or empty).
bool colour_wanted();

}  // namespace orvex::app
