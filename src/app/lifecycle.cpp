#include "app/lifecycle.hpp"

#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "discord/engine_presence.hpp"
#include "discord/manager.hpp"
#include "overlay/controller.hpp"
#include "replay/actions/action_task.hpp"
#include "replay/state.hpp"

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
  // worker, and the replay engine's state ("state", which starts the hotkey listener).
  auto overlay = overlay::new_overlay_controller();
  // The overlay toggle of the hotkeys waits for the overlay controller's show and hide.
  replay::actions::ActionHooks hooks{{}, [] { return CLIP_SOUND_ENABLED.load(); }};
  auto state = replay::new_instant_replay_state(app, replay::hotkey::system_hotkey_inputs(),
                                                replay::actions::engine_tasks(std::move(hooks)));
  state->parts = replay::product_pipeline_parts();
  state->parts.publish_presence = discord::publish_engine_presence;
  app.manage(std::move(state));
  app.manage(std::move(overlay));
  app.manage(discord::spawn_discord_manager());
  switch (mode) {
    case LaunchMode::Normal:
      // The overlay watcher starts here once it is built.
      (void)app.build_window(updater_window_config());
      break;
    case LaunchMode::Setup:
      (void)app.build_window(installer_window_config());
      break;
    case LaunchMode::SkipUpdate:
      // The overlay watcher starts here once it is built.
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
