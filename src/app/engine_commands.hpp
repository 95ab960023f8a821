#pragma once
// The replay engine's commands: arm, reconfigure and disarm the buffer (tasks on the async
// runtime), and its status (answered on the UI thread).
#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/engine/state.hpp"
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

// The clip save and direct recording. A save sends "replay-saved" with its path before the
// answer; the recording commands send no event.
runtime::Task<std::expected<std::string, std::string>> save_instant_replay(
    std::shared_ptr<replay::RirovadUrezovOtate> state, std::optional<std::uint64_t> duration_secs);
runtime::Task<EngineAnswer> start_direct_recording(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                   settings::ReplayConfig config);
runtime::Task<std::expected<std::string, std::string>> stop_direct_recording(
    std::shared_ptr<replay::RirovadUrezovOtate> state);

}  // namespace orvex::app
