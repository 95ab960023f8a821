#pragma once
// The recorder page's audio commands: the device and application listing and the level
// meters. Both run their work on the async runtime's blocking pool.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "runtime/task.hpp"

namespace orvex::app {

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> list_audio_sources(framework::App* app);
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> get_audio_levels(framework::App* app,
                                                                                   bool monitor_mic);

}  // namespace orvex::app
