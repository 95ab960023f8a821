#include "installer/uninstall.hpp"

#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::installer {

void run_uninstall() {
  // The shortcuts, the registry entries and the install folder are created by the
  // installer; removing them lands together with it. Until then there is nothing
  // this build can have installed.
  log::info(log::target::installer, "Uninstall requested; no installation to remove");
}

}  // namespace orvex::installer
