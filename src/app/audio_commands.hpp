#pragma once
// The recorder page's audio commands: the device and application listing and the level
// meters. Both run their work on the async runtime's blocking pool.
#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "runtime/task.hpp"

namespace orvex::app {

runtime::Task<nlohmann::ordered_json> list_audio_sources(framework::App* app);
runtime::Task<nlohmann::ordered_json> get_audio_levels(framework::App* app, bool monitor_mic);

}  // namespace orvex::app
