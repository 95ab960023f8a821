#pragma once
// Control messages that feed the keyboard and the failure registry (control_input.cpp), and
// load a system library (control_library.cpp).
#include "platform/sim/sim_only.hpp"

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::platform::sim::ops {

using Answer = std::expected<nlohmann::json, std::string>;

Answer key_chord(const nlohmann::json& message);
Answer key(const nlohmann::json& message);
Answer inject_failure(const nlohmann::json& message);
Answer clear_failures(const nlohmann::json& message);
Answer load_library(const nlohmann::json& message);

}  // namespace orvex::platform::sim::ops
