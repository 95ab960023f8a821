#pragma once
// The commands through which the pages read and push the engine's settings: the hotkeys
// and the two profiles.
#include <memory>

#include <nlohmann/json.hpp>

#include "replay/engine/state.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {

// The stored hotkey settings, in their JSON form.
nlohmann::ordered_json get_hotkey_settings(std::shared_ptr<replay::RirovadUrezovOtate> state);

// Stores each profile that passes the engine's checks; answers null either way.
void update_profile_configs(std::shared_ptr<replay::RirovadUrezovOtate> state, settings::ReplayConfig clip_config,
                            settings::ReplayConfig record_config);

}  // namespace orvex::app
