#pragma once
// Arming, reconfiguring and disarming the capture-and-encode pipeline, and the engine's
// three commands. The operations run as tasks on the async runtime; their waits (the
// encoder's start-up reply, a reconfiguration, the stop acknowledgement and the joins) run
// on the blocking pool with no lock held. The engine lock is taken only to test, to store,
// to take out and for the few steps of a live change.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/capture/capture_target.hpp"
#include "replay/engine_context.hpp"
#include "replay/replay_error.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay {

struct RirovadUrezovOtate;
struct EngineSession;

inline constexpr std::chrono::seconds kEncoderStartWait{5};
inline constexpr std::chrono::seconds kEncoderStopWait{3};
// A repeat of the same error text is sent at most this often.
inline constexpr std::chrono::seconds kErrorRepeatInterval{1};

using EngineResult = std::expected<void, ReplayError>;

// The engine's entry: the profile is validated here, once (the first failing check
// answers), and nothing below checks it again.
runtime::Task<EngineResult> start_replay_engine(std::shared_ptr<RirovadUrezovOtate> state,
                                                settings::ReplayConfig config,
                                                std::optional<capture::PreferredWindow> preferred_window,
                                                bool make_clip_profile);
runtime::Task<EngineResult> update_replay_engine(std::shared_ptr<RirovadUrezovOtate> state,
                                                 settings::ReplayConfig config, bool make_clip_profile);
// The same for a profile that has passed validation: the engine's own restarts and changes
// (a recording, the active-game follower) with settings it validated when they came in.
runtime::Task<EngineResult> start_validated_engine(std::shared_ptr<RirovadUrezovOtate> state,
                                                   settings::ReplayConfig config,
                                                   std::optional<capture::PreferredWindow> preferred_window,
                                                   bool make_clip_profile);
runtime::Task<EngineResult> update_validated_engine(std::shared_ptr<RirovadUrezovOtate> state,
                                                    settings::ReplayConfig config, bool make_clip_profile);
runtime::Task<EngineResult> stop_replay_engine(std::shared_ptr<RirovadUrezovOtate> state);
// Stops the run only when `still_wanted` accepts it, judged under the engine lock in the
// same hold that takes the run out; NotRunning when there is no run or it was refused.
runtime::Task<EngineResult> stop_replay_engine_if(std::shared_ptr<RirovadUrezovOtate> state,
                                                  std::function<bool(const EngineSession&)> still_wanted);

// Sends `event` to every window; a failed emission is ignored.
void emit_quietly(const EngineContext& context, std::string event, const nlohmann::json& payload);
// Sends "replay-error" with the text to every window; a failed emission is ignored.
void emit_replay_error(const EngineContext& context, const std::string& text);

// Runs the state's presence update, when it has one.
void publish_presence(RirovadUrezovOtate& state);

// The error callback of one run: emits each error, but a repeat of the text last sent only
// once `kErrorRepeatInterval` has passed since it was sent. Any thread.
std::shared_ptr<const std::function<void(const std::string&)>> coalescing_error_callback(
    EngineContext context, const runtime::Clock& clock = runtime::system_clock());

}  // namespace orvex::replay
