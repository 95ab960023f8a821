#include "app/hosts.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "framework/http/http_host.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::app {

std::expected<std::unique_ptr<framework::Host>, std::string> make_host_from_env() {
  const char* chosen = std::getenv("ORVEX_HOST");
  const std::string name = chosen != nullptr ? chosen : "";
  if (name.empty() || name == "http")
    return std::make_unique<framework::http::HttpHost>(framework::http::options_from_env());
  if (name == "gtk") {
    log::warn(log::target::startup, "The desktop host is not part of this build; serving the windows over http");
    return std::make_unique<framework::http::HttpHost>(framework::http::options_from_env());
  }
  return std::unexpected(fmt::format("unknown host `{}` in ORVEX_HOST (use gtk or http)", name));
}

}  // namespace orvex::app
