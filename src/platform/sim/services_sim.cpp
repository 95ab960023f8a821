// platform/services.hpp on the virtual desktop: the control socket, and the keyboard's held
// keys as the desktop file gives them. Main thread.
#include <mutex>

#include "platform/services.hpp"
#include "platform/sim/control_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::platform {

const PlatformServices& start_platform_services() {
  static const PlatformServices started = [] {
    PlatformServices services;
    auto control = sim::start_control_socket();
    if (control)
      services.control_socket = *control;
    else
      log::warn(log::target::platform, "Control socket not started: {}", control.error());
    return services;
  }();
  return started;
}

void stop_platform_services() { sim::remove_control_socket_file(); }

}  // namespace orvex::platform
