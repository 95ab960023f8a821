#pragma once
// The commands through which the pages read and push the engine's settings: the hotkeys
// and the two profiles. UI thread; the engine's take-over and the kept profile's write run
// on the runtime.
#include <memory>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "replay/engine/state.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {

// The stored hotkey settings, in their JSON form.
nlohmann::ordered_json get_hotkey_settings(std::shared_ptr<replay::RirovadUrezovOtate> state);

// Stores each profile that passes the engine's checks; answers null either way. A valid clip
// profile is also kept for the next run when the application has a ClipProfileStore.
void update_profile_configs(framework::App* app, std::shared_ptr<replay::RirovadUrezovOtate> state,
                            settings::ReplayConfig clip_config, settings::ReplayConfig record_config);

}  // namespace orvex::app
