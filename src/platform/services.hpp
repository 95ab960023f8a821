#pragma once
// The platform's services that run beside the product for the life of the process, started
// once at start (before the host) and stopped at exit. Here the one service is the virtual
// desktop's control socket, which tools use to drive and observe the desktop. Call from the
// main thread.
#include <optional>
#include <string>

namespace orvex::platform {

struct PlatformServices {
  // Where the control socket listens; none when it could not start (a warning is logged
  // with the reason, and the program runs without it).
  std::optional<std::string> control_socket;
};

// Starts the services the first time; later calls give the same result.
const PlatformServices& start_platform_services();
// At exit (which skips destructors): removes what the services left behind (the socket
// file). Harmless when they never started.
void stop_platform_services();

}  // namespace orvex::platform
