#include "app/hosts.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "framework/gtk/gtk_host.hpp"
#include "framework/http/http_host.hpp"
#include "platform/sim/control_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::app {

namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string chosen_host() {
  const char* chosen = std::getenv("ORVEX_HOST");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") ? "gtk" : "http";
}

}  // namespace

std::expected<std::unique_ptr<framework::Host>, std::string> make_host_from_env() {
  const std::string name = chosen_host();
  // Before the runtime's threads start: it may set an environment variable for WebKit.
  if (name == "gtk") framework::gtk::prepare_environment();
  // The virtual desktop's control socket serves from its own thread whatever the host.
  auto control = platform::sim::start_control_socket();
  if (!control) log::warn(log::target::platform, "Control socket not started: {}", control.error());
  if (name == "http") {
    auto options = framework::http::options_from_env();
    if (control) options.control_socket = *control;
    return std::make_unique<framework::http::HttpHost>(std::move(options));
  }
  if (name == "gtk") return std::make_unique<framework::gtk::GtkHost>(framework::gtk::options_from_env());
  return std::unexpected(fmt::format("unknown host `{}` in ORVEX_HOST (use gtk or http)", name));
}

}  // namespace orvex::app
