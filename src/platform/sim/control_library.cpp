// The control message that loads a system library through the LoadLibrary stand-in, so
// tools and process tests can see that the carried GPU encoder libraries reach the
// stand-in system folder and load there. Any thread (the control socket's).
#include <fmt/format.h>

#include "platform/library.hpp"
#include "platform/sim/control_ops.hpp"
#include "platform/sim/library_sim.hpp"

namespace orvex::platform::sim::ops {

Answer load_library(const nlohmann::json& m) {
  if (!m.contains("name") || !m["name"].is_string())
    return std::unexpected(std::string("missing \"name\" (the library's file name)"));
  auto library = platform::load_library(m["name"].get<std::string>());
  if (!library) return nlohmann::json{{"loaded", false}, {"error", system_error_text(library.error())}};
  auto folder = driver_folder();
  return nlohmann::json{{"loaded", true}, {"folder", folder ? folder->string() : std::string()}};
}

}  // namespace orvex::platform::sim::ops
