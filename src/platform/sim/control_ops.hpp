#pragma once
// Control messages that feed the keyboard and the failure registry (control_input.cpp),
// load a system library (control_library.cpp) and change the desktop's sound
// (audio/audio_control.cpp).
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
// The sound of the desktop (audio/audio_control.cpp).
Answer audio_endpoint(const nlohmann::json& message);
Answer audio_session(const nlohmann::json& message);
Answer audio_observe(const nlohmann::json& message);

}  // namespace orvex::platform::sim::ops
