#include "app/lifecycle.hpp"

#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "app/clip_profile_store.hpp"
#include "discord/engine_presence.hpp"
#include "discord/manager.hpp"
#include "overlay/controller.hpp"
#include "overlay/watcher.hpp"
#include "replay/actions/action_task.hpp"
#include "replay/app_link.hpp"
#include "replay/engine/state.hpp"

namespace orvex::app {
namespace {

void show_main_now(framework::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  // Either request may fail; the application runs on with the windows it has.
  (void)main->show();
  (void)main->set_focus();
}

bool user_window_visible(framework::App& app) {
  for (const auto& label : app.window_labels()) {
    if (label == "overlay") continue;
    if (auto state = app.window_state(label); state && state->visible) return true;
  }
  return false;
}

}  // namespace

void setup_app(framework::App& app, LaunchMode mode) {
  // The long-lived shared objects are registered as managed state before any page can
  // call: the overlay controller ("overlay"), the Discord manager with its presence
  // worker, the replay engine's state ("state", which starts the hotkey listener) and the
  // store of the clip profile kept between runs.
  // The overlay hotkey shows the overlay pinned on the game in front, or hides it.
  replay::actions::ActionHooks hooks{
      [&app] {
        if (auto overlay = app.try_state<overlay::OverlayController>()) overlay::toggle_overlay(overlay, app);
      },
      [] { return CLIP_SOUND_ENABLED.load(); }};
  auto state = replay::new_instant_replay_state(replay::engine_context(app), replay::hotkey::system_hotkey_inputs(),
                                                replay::actions::engine_tasks(std::move(hooks)));
  // The clip profile the pages pushed in an earlier run, for a buffer armed before they push.
  auto kept_profile = std::make_shared<ClipProfileStore>(default_clip_profile_file(), app.runtime());
  if (auto profile = kept_profile->load()) state->clip_profile.set(std::move(*profile));
  auto discord = discord::spawn_discord_manager();
  state->parts = replay::product_pipeline_parts();
  state->parts.publish_presence = [discord](replay::RirovadUrezovOtate& state) {
    discord::publish_engine_presence(state, *discord);
  };
  auto overlay =
      overlay::new_overlay_controller(discord, overlay::replay_engine_link(state), overlay::runtime_timers(app.runtime()));
  app.manage(std::move(state));
  app.manage(overlay);
  app.manage(std::move(discord));
  app.manage(std::move(kept_profile));
  switch (mode) {
    case LaunchMode::Normal:
      overlay::run_overlay_watcher(app, std::move(overlay));
      (void)app.build_window(updater_window_config());
      break;
    case LaunchMode::Setup:
      (void)app.build_window(installer_window_config());
      break;
    case LaunchMode::SkipUpdate:
      overlay::run_overlay_watcher(app, std::move(overlay));
      show_main_now(app);
      break;
    case LaunchMode::Uninstall:
      break;  // never reaches the framework
  }
}

void handle_window_event(framework::App& app, const framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::Destroyed) return;
  if (event.label == "main") {
    if (auto overlay = app.get_window("overlay")) (void)overlay->destroy();
    // The overlay goes with "main" (even when destroying it failed). Another window the
    // user still sees (installer, update splash) keeps the application until it goes
    // too; with none, the application ends rather than run on with nothing on screen.
    if (!user_window_visible(app)) app.exit(0);
  } else if (event.label == "updater") {
    auto main = app.get_window("main");
    const auto visible = main ? main->is_visible() : std::expected<bool, std::string>(false);
    if (!visible || !*visible) app.exit(0);
  } else if (event.label == "installer") {
    app.exit(0);
  }
}

}  // namespace orvex::app
