#pragma once
#include <expected>
#include <memory>
#include <string>

#include "framework/host.hpp"

namespace orvex::app {

// The host named by ORVEX_HOST ("gtk" or "http"). Unset or empty: the desktop host
// when a display is available (DISPLAY or WAYLAND_DISPLAY), else the local web server.
std::expected<std::unique_ptr<framework::Host>, std::string> make_host_from_env();

}  // namespace orvex::app
