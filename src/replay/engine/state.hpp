#pragma once
// The replay engine's state, one per process, registered as the framework's managed
// state "state": the hotkey settings shared with the hotkey listener, the running
// session, the last saved path, the clip and record profiles and the hotkey actions.
//
// Lock order: `engine` before anything the session holds (the ring, the audio settings,
// the presence). The profile locks and the hotkey settings lock are each taken alone and
// released before any other. No lock is held across a wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "replay/engine/pipeline.hpp"
#include "replay/engine_context.hpp"
#include "replay/engine/engine_session.hpp"
#include "replay/hotkey/listener.hpp"
#include "runtime/channel.hpp"
#include "runtime/guarded.hpp"
#include "runtime/task.hpp"
#include "settings/hotkeys.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay {

struct RirovadUrezovOtate {
  EngineContext context;
  hotkey::SharedHotkeySettings hotkey_settings;
  runtime::Guarded<std::optional<EngineSession>> engine;  // absent: the engine is stopped
  runtime::Guarded<std::optional<std::string>> last_saved_path;
  runtime::Guarded<settings::ReplayConfig> clip_profile;
  runtime::Guarded<settings::ReplayConfig> record_profile;
  // Whether the clip profile came from the pages yet (a push, or a start or update from a
  // page); until then it is the built-in one, or the one they pushed in an earlier run,
  // which the overlay's auto-arm may start with.
  std::atomic<bool> clip_profile_from_pages{false};
  std::atomic<bool> rebind_in_progress{false};
  // The receiving end of the hotkey listener's queue, until the action task takes it.
  runtime::Guarded<std::optional<runtime::Receiver<hotkey::HotkeyAction>>> hotkey_actions;
  // The encoder, audio and presence calls of a run: the product's (set at start-up) or a
  // test's. Without them a start answers NoHardwareEncoder.
  PipelineParts parts;
};

// The two long-lived tasks the state starts beside the listener: the hotkey actions (they
// take the listener's queue) and the active-game follower. An empty one is not started
// (the queue then stays in `hotkey_actions`).
struct EngineTasks {
  std::function<runtime::Task<void>(EngineContext, runtime::Receiver<hotkey::HotkeyAction>)> run_hotkey_actions;
  std::function<runtime::Task<void>(EngineContext)> follow_active_game;
};

// The state with the built-in hotkeys and profiles; starts the hotkey listener and the tasks.
std::shared_ptr<RirovadUrezovOtate> new_instant_replay_state(
    EngineContext context, hotkey::HotkeyInputs inputs = hotkey::system_hotkey_inputs(), EngineTasks tasks = {});

// Stores each valid profile (an invalid one is skipped without a report); a running engine
// takes the audio settings of the profile it runs on (the record profile while recording).
// Answers the clip profile the running engine is to take over when this is the pages' first
// one and the engine, not recording, still runs the clip profile held before it (armed
// before the pages pushed theirs): the caller hands it to the engine (update_replay_engine),
// so the engine runs the profile the pages hold and a later change of theirs is the change
// it is. Settings that come to what the encoder already does keep what it buffered.
std::optional<settings::ReplayConfig> update_profile_configs(RirovadUrezovOtate& state,
                                                             const settings::ReplayConfig& clip_config,
                                                             const settings::ReplayConfig& record_config);

// A copy of the stored hotkey settings.
settings::HotkeySettings get_hotkey_settings(const RirovadUrezovOtate& state);

// Normalises and stores the settings; the listener matches them from its next press, and a
// running engine's ring window follows the longest clip slot.
void apply_hotkey_settings(RirovadUrezovOtate& state, settings::HotkeySettings settings);

// The target the engine captures, or would capture when armed from the clip profile.
settings::CaptureTarget current_capture_target(RirovadUrezovOtate& state);

}  // namespace orvex::replay
