#pragma once

namespace orvex::installer {

// Removes this user's installation: shortcuts, the uninstall entry, the autostart
// value and the install folder. Failures are not reported.
void run_uninstall();

}  // namespace orvex::installer
