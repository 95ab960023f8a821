#pragma once
// The replay engine's state, one per process, registered as the framework's managed
// state "state": the hotkey settings shared with the hotkey listener, the running
// session, the last saved path, the clip and record profiles and the hotkey actions.
//
// Lock order: `engine` before anything the session holds. The profile locks and the
// hotkey settings lock are each taken alone and released before any other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "replay/engine_session.hpp"
#include "runtime/guarded.hpp"
#include "replay/hotkey/listener.hpp"
#include "runtime/channel.hpp"
#include "settings/hotkeys.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay {

struct RirovadUrezovOtate {
  framework::App* app = nullptr;
  hotkey::SharedHotkeySettings hotkey_settings;
  runtime::Guarded<std::optional<EngineSession>> engine;  // absent: the engine is stopped
  runtime::Guarded<std::optional<std::string>> last_saved_path;
  runtime::Guarded<settings::ReplayConfig> clip_profile;
  runtime::Guarded<settings::ReplayConfig> record_profile;
  std::atomic<bool> rebind_in_progress{false};
  // The receiving end of the hotkey listener's queue, until the action task takes it.
  runtime::Guarded<std::optional<runtime::Receiver<hotkey::HotkeyAction>>> hotkey_actions;
};

// The state with the built-in hotkeys and profiles; starts the hotkey listener.
std::shared_ptr<RirovadUrezovOtate> new_instant_replay_state(
    framework::App& app, hotkey::HotkeyInputs inputs = hotkey::system_hotkey_inputs());

// A profile the engine would accept: bit rate 5..50 Mbps, buffer 30..180 s, and a window
// title that is not blank.
bool is_valid_replay_config(const settings::ReplayConfig& config);

// The clip-slot floor of the ring window: the longest slot within 30..180 s, 60 s without slots.
std::uint64_t clip_slot_floor(const settings::HotkeySettings& settings);

// Stores each valid profile; an invalid one is skipped without a report.
void update_profile_configs(RirovadUrezovOtate& state, const settings::ReplayConfig& clip_config,
                            const settings::ReplayConfig& record_config);

// A copy of the stored hotkey settings.
settings::HotkeySettings get_hotkey_settings(const RirovadUrezovOtate& state);

// Normalises and stores the settings; the listener matches them from its next press.
void apply_hotkey_settings(RirovadUrezovOtate& state, settings::HotkeySettings settings);

// The target the engine captures, or would capture when armed from the clip profile.
settings::CaptureTarget current_capture_target(RirovadUrezovOtate& state);

}  // namespace orvex::replay
