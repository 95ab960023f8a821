#include "app/settings_commands.hpp"

#include "app/clip_profile_store.hpp"
#include "replay/engine/lifecycle.hpp"
#include "replay/profile/config_rules.hpp"
#include "replay/replay_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/runtime.hpp"

namespace orvex::app {

nlohmann::ordered_json get_hotkey_settings(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return settings::hotkey_settings_json(replay::get_hotkey_settings(*state));
}

namespace {

// The engine the overlay armed before the pages pushed their profile takes that profile over,
// as a live change from the pages would: settings the encoder already follows keep what it
// buffered.
runtime::Task<void> take_over_clip_profile(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                           settings::ReplayConfig config) {
  auto updating = replay::update_replay_engine(state, std::move(config), false);
  if (auto updated = co_await std::move(updating); !updated)
    log::warn(log::target::startup, "the running buffer kept the built-in profile: {}",
              replay::display_replay_error(updated.error()));
  else
    log::info(log::target::startup, "the running buffer took over the pages' clip profile");
}

}  // namespace

void update_profile_configs(framework::App* app, std::shared_ptr<replay::RirovadUrezovOtate> state,
                            settings::ReplayConfig clip_config, settings::ReplayConfig record_config) {
  auto take_over = replay::update_profile_configs(*state, clip_config, record_config);
  if (auto store = app->try_state<ClipProfileStore>(); store && replay::is_valid_replay_config(clip_config))
    store->keep(clip_config);
  if (take_over) state->context.runtime->spawn(take_over_clip_profile(state, std::move(*take_over)));
}

}  // namespace orvex::app
