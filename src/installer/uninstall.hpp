#pragma once
// The uninstaller, run at start-up for "--uninstall" before any window exists. Runs on the
// main thread.
namespace orvex::installer {

// Removes this user's installation: the two shortcuts, the uninstall entry, the autostart
// value, and from the install folder under LOCALAPPDATA the product's own files, then the
// folder when nothing else is left in it. With LOCALAPPDATA unset or blank no folder is
// touched. Every failure is ignored; running copies are not ended.
void run_uninstall();

}  // namespace orvex::installer
