/*
 * Sets up the state that the hotkey listener, the tasks and the engine share, and carries later
 * settings changes into it. A change is stored first, under its own lock, and only then applied to
 * the running session under the engine lock, so a stopped engine finds it at its next start. What
 * a live session can take at once, audio and ring window, is applied here; a video or target
 * change is handed back to the caller, since it has to wait on the encoder.
 */
#include "replay/engine/state.hpp"

#include "replay/profile/config_rules.hpp"
#include "runtime/runtime.hpp"

namespace orvex::replay {

std::shared_ptr<RirovadUrezovOtate> new_instant_replay_state(EngineContext context, hotkey::HotkeyInputs inputs,
                                                             EngineTasks tasks) {
  auto state = std::make_shared<RirovadUrezovOtate>();
  state->context = context;
  auto& rt = *context.runtime;
  state->hotkey_settings =
      std::make_shared<runtime::SharedGuarded<settings::HotkeySettings>>(settings::default_hotkey_settings());
  auto [sender, receiver] = runtime::unbounded_channel<hotkey::HotkeyAction>();
  // The listener gets the same shared settings object the state holds, so a later set reaches it
  // without a restart.
  hotkey::spawn_hotkey_listener(state->hotkey_settings, std::move(sender), std::move(inputs));
  // The tasks are detached; they reach the state once the application has registered it.
  if (tasks.run_hotkey_actions) {
    rt.spawn(tasks.run_hotkey_actions(context, std::move(receiver)));
  } else {
    state->hotkey_actions.set(std::move(receiver));
  }
  // Last use of the context, hence the move; the uses above take copies.
  if (tasks.follow_active_game) rt.spawn(tasks.follow_active_game(std::move(context)));
  return state;
}

std::optional<settings::ReplayConfig> update_profile_configs(RirovadUrezovOtate& state,
                                                             const settings::ReplayConfig& clip_config,
                                                             const settings::ReplayConfig& record_config) {
  const bool clip_valid = is_valid_replay_config(clip_config);
  // The profile held before the pages' first one: the one an engine armed meanwhile runs.
  const settings::ReplayConfig armed_with = state.clip_profile.get();
  if (clip_valid) state.clip_profile.set(clip_config);
  if (is_valid_replay_config(record_config)) state.record_profile.set(record_config);
  // An invalid clip profile short-circuits before the exchange, so the flag stays unset and the
  // next valid push still counts as first. With two valid pushes, the exchange answers false, then
  // true, so only the first qualifies.
  const bool first_from_pages = clip_valid && !state.clip_profile_from_pages.exchange(true);
  // The running engine takes the audio of the profile it runs on, as the caller gave it.
  return state.engine.with([&](std::optional<EngineSession>& session) -> std::optional<settings::ReplayConfig> {
    if (!session) return std::nullopt;
    const auto& chosen = session->recording ? record_config : clip_config;
    if (!settings::audio_capture_config_equals(session->config.audio, chosen.audio)) {
      // A session can run without an audio handle; its config still takes the new settings, so
      // later comparisons see them.
      if (session->audio_capture) session->audio_capture->update(chosen.audio, *session->ring);
      session->config.audio = chosen.audio;
    }
    // Audio is left out of this comparison because the session's was just overwritten above.
    const bool runs_armed = !video_settings_differ(session->config, armed_with) &&
                            capture_target_equals(session->config.target, armed_with.target);
    if (!first_from_pages || session->recording || !runs_armed) return std::nullopt;
    return clip_config;
  });
}

settings::HotkeySettings get_hotkey_settings(const RirovadUrezovOtate& state) { return state.hotkey_settings->get(); }

void apply_hotkey_settings(RirovadUrezovOtate& state, settings::HotkeySettings settings) {
  auto normalized = settings::normalize_hotkey_settings(std::move(settings));
  // Worked out before the move empties the settings, and outside the engine lock.
  const auto floor = clip_slot_floor(normalized);
  state.hotkey_settings->set(std::move(normalized));
  state.engine.with([&](std::optional<EngineSession>& session) {
    if (session)
      session->ring->set_ring_window(
          session_window_secs(session->config.buffer_duration_secs, floor, session->recording.has_value()));
  });
}

settings::CaptureTarget current_capture_target(RirovadUrezovOtate& state) {
  auto running = state.engine.with([](const std::optional<EngineSession>& session) {
    return session ? std::optional(session->config.target) : std::nullopt;
  });
  // The target was copied out, so the engine lock is already released when the profile lock is
  // taken.
  if (running) return *running;
  return state.clip_profile.with([](const settings::ReplayConfig& profile) { return profile.target; });
}

}  // namespace orvex::replay
