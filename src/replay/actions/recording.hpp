#pragma once
// Direct recording: the record profile run into the replay ring with a 180 s window, and
// the ring written to a "Recording" clip when the recording ends, after which the engine
// goes back to how it ran before.
//
// Threads: tasks on the async runtime. The engine lock is held only to test, take or store
// (never across a start, update, stop or write); the ring's read lock and the hotkey
// settings' lock are taken inside it.
#include <expected>
#include <memory>
#include <string>

#include "replay/engine/lifecycle.hpp"
#include "replay/engine/state.hpp"
#include "runtime/task.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::actions {

// Validates and stores the record profile, starts or adapts the engine and notes the
// recording in the running session. A begin over an active recording replaces it but keeps
// what undoes the first one.
runtime::Task<EngineResult> begin_direct_recording(std::shared_ptr<RirovadUrezovOtate> state,
                                                   settings::ReplayConfig config);

// Ends the recording, writes what the ring holds since it began and puts the engine back,
// also when the write failed. Answers the clip's path; NotRunning without a recording.
runtime::Task<std::expected<std::string, ReplayError>> finish_direct_recording(
    std::shared_ptr<RirovadUrezovOtate> state);

}  // namespace orvex::replay::actions
