#include "app/hosts.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "framework/gtk/gtk_host.hpp"
#include "framework/http/http_host.hpp"
#include "platform/process.hpp"
#include "platform/services.hpp"
#include "updater/flow.hpp"

namespace orvex::app {

namespace {

constexpr std::chrono::seconds kPortWaitAfterUpdate{10};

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
  // The platform's services run beside whichever host, from threads of their own.
  const auto& services = platform::start_platform_services();
  if (name == "http") {
    auto options = framework::http::options_from_env();
    if (services.control_socket) options.control_socket = *services.control_socket;
    // The copy an update replaced ends shortly after starting this one, freeing the port.
    const auto args = platform::command_line_args();
    if (std::ranges::find(args, updater::kJustUpdatedFlag) != args.end())
      options.busy_port_wait = kPortWaitAfterUpdate;
    return std::make_unique<framework::http::HttpHost>(std::move(options));
  }
  if (name == "gtk") return std::make_unique<framework::gtk::GtkHost>(framework::gtk::options_from_env());
  return std::unexpected(fmt::format("unknown host `{}` in ORVEX_HOST (use gtk or http)", name));
}

}  // namespace orvex::app
