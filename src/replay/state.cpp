/*
 * Creates the engine's shared state and holds the rules for changing its profiles and hotkey
 * settings. Values are checked or normalised before they are stored in guarded fields, and readers
 * receive copies. The hotkey settings object is shared with the listener, so a stored change
 * reaches it without a restart.
 */
#include "replay/state.hpp"

#include <algorithm>

#include "settings/text.hpp"

namespace orvex::replay {

std::shared_ptr<RirovadUrezovOtate> new_instant_replay_state(framework::App& app, hotkey::HotkeyInputs inputs) {
  auto state = std::make_shared<RirovadUrezovOtate>();
  // The state does not own the app, which must outlive it.
  state->app = &app;
  state->hotkey_settings =
      std::make_shared<runtime::SharedGuarded<settings::HotkeySettings>>(settings::default_hotkey_settings());
  auto [sender, receiver] = runtime::unbounded_channel<hotkey::HotkeyAction>();
  // The settings must exist before this call, since the listener shares them. Its actions queue up
  // in the channel until the receiver is taken.
  hotkey::spawn_hotkey_listener(state->hotkey_settings, std::move(sender), std::move(inputs));
  state->hotkey_actions.set(std::move(receiver));
  return state;
}

bool is_valid_replay_config(const settings::ReplayConfig& config) {
  // Both ends of each range are accepted: 5 and 50 pass, 4 and 51 do not.
  if (config.bitrate_mbps < 5 || config.bitrate_mbps > 50) return false;
  if (config.buffer_duration_secs < 30 || config.buffer_duration_secs > 180) return false;
  if (const auto* window = std::get_if<settings::WindowByTitle>(&config.target))
    return !settings::is_blank(window->title);
  return true;
}

std::uint64_t clip_slot_floor(const settings::HotkeySettings& settings) {
  if (settings.clip_bindings.empty()) return 60;
  std::uint64_t longest = 0;
  for (const auto& slot : settings.clip_bindings) longest = std::max(longest, slot.duration_secs);
  // A longest slot of 10 s gives 30, 90 gives 90 and 300 gives 180.
  return std::clamp<std::uint64_t>(longest, 30, 180);
}

void update_profile_configs(RirovadUrezovOtate& state, const settings::ReplayConfig& clip_config,
                            const settings::ReplayConfig& record_config) {
  // The profiles are judged separately, so a bad one does not hold back the other.
  if (is_valid_replay_config(clip_config)) state.clip_profile.set(clip_config);
  if (is_valid_replay_config(record_config)) state.record_profile.set(record_config);
  // Profiles are settings only: a running session keeps its own configuration. (Once
  // sessions capture audio, a running one also takes the new audio settings here.)
}

settings::HotkeySettings get_hotkey_settings(const RirovadUrezovOtate& state) { return state.hotkey_settings->get(); }

void apply_hotkey_settings(RirovadUrezovOtate& state, settings::HotkeySettings settings) {
  state.hotkey_settings->set(settings::normalize_hotkey_settings(std::move(settings)));
  // (Once sessions hold a ring buffer, a running one also resizes its window here to
  // max(its buffer length, clip_slot_floor).)
}

settings::CaptureTarget current_capture_target(RirovadUrezovOtate& state) {
  // The target is copied out under the engine lock, which is released before the profile lock is
  // taken.
  auto running = state.engine.with([](const std::optional<EngineSession>& session) {
    return session ? std::optional(session->config.target) : std::nullopt;
  });
  if (running) return *running;
  return state.clip_profile.with([](const settings::ReplayConfig& profile) { return profile.target; });
}

}  // namespace orvex::replay
