#include "app/dispatcher.hpp"

#include "app/app_commands.hpp"
#include "app/engine_commands.hpp"
#include "app/settings_commands.hpp"
#include "app/source_commands.hpp"
#include "overlay/controller.hpp"
#include "replay/state.hpp"
#include "settings/hotkeys.hpp"
#include "settings/overlay_config.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {

const CommandTable& command_table() {
  using overlay::OverlayController;
  using replay::RirovadUrezovOtate;
  static const CommandTable table({
      on_ui_thread("set_clip_sound_enabled", set_clip_sound_enabled, Arg<bool>{"enabled"}),
      on_ui_thread("get_clip_sound_enabled", get_clip_sound_enabled),
      on_ui_thread("test_clip_sound", test_clip_sound),
      on_async("open_external_url", open_external_url, AppHandle{}, Arg<std::string>{"url"}),
      on_ui_thread("updater_get_version", updater_get_version),
      on_ui_thread("get_overlay_config", get_overlay_config, Managed<OverlayController>{"overlay"}),
      on_ui_thread("update_overlay_config", update_overlay_config, Managed<OverlayController>{"overlay"},
                   Arg<settings::OverlayConfig>{"config"}),
      on_ui_thread("update_profile_configs", update_profile_configs, Managed<RirovadUrezovOtate>{"state"},
                   Arg<settings::ReplayConfig>{"clipConfig"}, Arg<settings::ReplayConfig>{"recordConfig"}),
      on_ui_thread("get_hotkey_settings", get_hotkey_settings, Managed<RirovadUrezovOtate>{"state"}),
      on_ui_thread("update_hotkey_settings", overlay::commit_hotkey_settings, AppHandle{},
                   Managed<RirovadUrezovOtate>{"state"}, Managed<OverlayController>{"overlay"},
                   Arg<settings::HotkeySettings>{"settings"}),
      on_async("start_replay_buffer", start_replay_buffer, Managed<RirovadUrezovOtate>{"state"},
               Arg<settings::ReplayConfig>{"config"}),
      on_async("update_replay_config", update_replay_config, Managed<RirovadUrezovOtate>{"state"},
               Arg<settings::ReplayConfig>{"config"}),
      on_async("stop_replay_buffer", stop_replay_buffer, Managed<RirovadUrezovOtate>{"state"}),
      on_ui_thread("get_replay_status", get_replay_status, Managed<RirovadUrezovOtate>{"state"}),
      on_async("list_capture_sources", list_capture_sources, AppHandle{}),
      on_async("get_preview_frame", get_preview_frame, AppHandle{}, Arg<settings::CaptureTarget>{"target"}),
  });
  return table;
}

bool dispatch_command(App& app, Invoke& call) { return command_table().dispatch(app, call); }

}  // namespace orvex::app
