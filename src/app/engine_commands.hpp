#pragma once
// The replay engine's commands: arm, reconfigure and disarm the buffer (tasks on the async
// runtime), and its status (answered on the UI thread).
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/state.hpp"
#include "runtime/task.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {

using EngineAnswer = std::expected<void, std::string>;

runtime::Task<EngineAnswer> start_replay_buffer(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                settings::ReplayConfig config);
runtime::Task<EngineAnswer> update_replay_config(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                 settings::ReplayConfig config);
runtime::Task<EngineAnswer> stop_replay_buffer(std::shared_ptr<replay::RirovadUrezovOtate> state);
nlohmann::ordered_json get_replay_status(std::shared_ptr<replay::RirovadUrezovOtate> state);

}  // namespace orvex::app
