/*
 * Binds the command names that pages invoke to the C++ functions that carry them out. One table is
 * built on first use, and the invoke handler passes it an incoming call to look up and run. An
 * entry pairs a name with a function and a list of argument descriptors, which say where its
 * parameters come from: the app, a shared object, or a named field of the page's JSON. Functions
 * that answer directly run on the UI thread, while those returning a task go through on_async.
 * Names and JSON keys are a contract with the pages, so renaming one here breaks its callers.
 */
#include "app/dispatcher.hpp"

#include "app/app_commands.hpp"
#include "app/audio_commands.hpp"
#include "app/command_table.hpp"
#include "app/discord_commands.hpp"
#include "app/engine_commands.hpp"
#include "app/library_commands.hpp"
#include "app/settings_commands.hpp"
#include "app/source_commands.hpp"
#include "installer/install.hpp"
#include "overlay/controller.hpp"
#include "replay/engine/state.hpp"
#include "settings/discord_config.hpp"
#include "settings/hotkeys.hpp"
#include "settings/overlay_config.hpp"
#include "settings/replay_config.hpp"
#include "updater/commands.hpp"

namespace orvex::app {

// A function-local static holds the table, so it is built once, on the first call, and C++
// guarantees this even if two threads arrive together. Later calls return the same object, and the
// reference stays good until static destruction at exit. The string "overlay" labels both
// OverlayController and Discord entries, so the label alone does not tell which object a handler
// receives; the type does, and it must match the shared_ptr the handler takes. Holding a
// shared_ptr keeps the object alive while an async command is suspended.
const CommandTable& command_table() {
  using overlay::OverlayController;
  using replay::RirovadUrezovOtate;
  using Discord = Managed<discord::DiscordManager>;
  // Descriptors stand in the order of the handler's parameters, whatever the C++ names: for
  // set_discord_activity_context, "mode" fills mode and "editorProject" fills project. An OptArg
  // feeds a std::optional parameter, so save_instant_replay called with a "durationSecs" of 30
  // gets a duration_secs of 30, while -1 is refused as outside u64. An on_ui_thread entry holds up
  // the UI until it returns. The updater check is wrapped in a lambda because it also needs an
  // update environment made from kVersion, which no page supplies; a new one is made per call.
  static const CommandTable table({
      on_ui_thread("set_clip_sound_enabled", set_clip_sound_enabled, Arg<bool>{"enabled"}),
      on_ui_thread("get_clip_sound_enabled", get_clip_sound_enabled),
      on_ui_thread("test_clip_sound", test_clip_sound),
      on_async("open_external_url", open_external_url, AppHandle{}, Arg<std::string>{"url"}),
      on_ui_thread("updater_get_version", updater_get_version),
      on_async("export_trimmed_clip", export_trimmed_clip, AppHandle{}, Arg<std::string>{"sourcePath"},
               Arg<double>{"startSec"}, Arg<double>{"endSec"}, OptArg<std::string>{"outputDirectory"},
               OptArg<std::string>{"projectName"}),
      on_async("list_saved_clips", list_saved_clips, AppHandle{}, OptArg<std::string>{"directory"}),
      on_async("delete_saved_clip", delete_saved_clip, AppHandle{}, Managed<RirovadUrezovOtate>{"state"},
               Arg<std::string>{"path"}),
      on_async("read_clip_file_bytes", read_clip_file_bytes, AppHandle{}, Managed<RirovadUrezovOtate>{"state"},
               Arg<std::string>{"filePath"}),
      on_async("upload_clip_for_sharing", upload_clip_for_sharing, AppHandle{}, Managed<RirovadUrezovOtate>{"state"},
               Arg<std::string>{"path"}),
      on_async("reveal_in_explorer", reveal_in_explorer, AppHandle{}, OptArg<std::string>{"path"}),
      on_async("save_rendered_edit", save_rendered_edit, AppHandle{}, Arg<std::vector<std::uint8_t>>{"bytes"},
               Arg<std::string>{"projectName"}, Arg<std::string>{"extension"}, OptArg<std::string>{"outputDirectory"}),
      on_ui_thread("save_editor_project", save_editor_project, Arg<std::string>{"projectId"},
                   Arg<std::string>{"jsonData"}),
      on_ui_thread("list_editor_projects", list_editor_projects),
      on_ui_thread("delete_editor_project", delete_editor_project, Arg<std::string>{"projectId"}),
      on_ui_thread("list_custom_fonts", list_custom_fonts),
      on_ui_thread("import_custom_font", import_custom_font, Arg<std::string>{"fileName"},
                   Arg<std::vector<std::uint8_t>>{"bytes"}),
      on_ui_thread("delete_custom_font", delete_custom_font, Arg<std::string>{"fileName"}),
      on_ui_thread("open_custom_fonts_folder", open_custom_fonts_folder),
      on_ui_thread("get_overlay_config", get_overlay_config, Managed<OverlayController>{"overlay"}),
      on_ui_thread("update_overlay_config", update_overlay_config, Managed<OverlayController>{"overlay"},
                   Arg<settings::OverlayConfig>{"config"}),
      on_ui_thread("update_profile_configs", update_profile_configs, AppHandle{}, Managed<RirovadUrezovOtate>{"state"},
                   Arg<settings::ReplayConfig>{"clipConfig"}, Arg<settings::ReplayConfig>{"recordConfig"}),
      on_ui_thread("get_hotkey_settings", get_hotkey_settings, Managed<RirovadUrezovOtate>{"state"}),
      on_ui_thread("update_hotkey_settings", overlay::commit_hotkey_settings, AppHandle{},
                   Managed<RirovadUrezovOtate>{"state"}, Managed<OverlayController>{"overlay"},
                   Arg<settings::HotkeySettings>{"settings"}),
      on_ui_thread("get_overlay_state", overlay::get_overlay_state, Managed<OverlayController>{"overlay"}),
      on_ui_thread("trigger_overlay_preview", overlay::trigger_overlay_preview, AppHandle{},
                   Managed<OverlayController>{"overlay"}, OptArg<std::string>{"gameName"}),
      on_ui_thread("dismiss_overlay", overlay::dismiss_overlay, AppHandle{}, Managed<OverlayController>{"overlay"}),
      on_ui_thread("update_discord_config", overlay::commit_discord_config, AppHandle{},
                   Managed<OverlayController>{"overlay"}, Arg<settings::DiscordConfig>{"config"}),
      on_async("start_replay_buffer", start_replay_buffer, Managed<RirovadUrezovOtate>{"state"},
               Arg<settings::ReplayConfig>{"config"}),
      on_async("update_replay_config", update_replay_config, Managed<RirovadUrezovOtate>{"state"},
               Arg<settings::ReplayConfig>{"config"}),
      on_async("stop_replay_buffer", stop_replay_buffer, Managed<RirovadUrezovOtate>{"state"}),
      on_ui_thread("get_replay_status", get_replay_status, Managed<RirovadUrezovOtate>{"state"}),
      on_async("save_instant_replay", save_instant_replay, Managed<RirovadUrezovOtate>{"state"},
               OptArg<std::uint64_t>{"durationSecs"}),
      on_async("start_direct_recording", start_direct_recording, Managed<RirovadUrezovOtate>{"state"},
               Arg<settings::ReplayConfig>{"config"}),
      on_async("stop_direct_recording", stop_direct_recording, Managed<RirovadUrezovOtate>{"state"}),
      on_async("list_capture_sources", list_capture_sources, AppHandle{}),
      on_async("get_preview_frame", get_preview_frame, AppHandle{}, Arg<settings::CaptureTarget>{"target"},
               OptArg<std::uint64_t>{"width"}),
      on_async(
          "updater_check_and_run",
          [](App* app) { return updater::updater_check_and_run(app, updater::default_update_environment(kVersion)); },
          AppHandle{}),
      on_ui_thread("updater_finish_and_show_main", updater::updater_finish_and_show_main, AppHandle{}),
      on_ui_thread("get_installer_info", installer::get_installer_info, AppHandle{}),
      on_async("run_orvex_installer", installer::run_orvex_installer, AppHandle{},
               Arg<installer::InstallOptions>{"options"}),
      on_ui_thread("launch_installed_and_exit", installer::launch_installed_and_exit, AppHandle{}),
      on_ui_thread("get_discord_status", get_discord_status, Discord{"overlay"}),
      on_ui_thread("get_discord_config", get_discord_config, Discord{"overlay"}),
      on_async("sync_discord_ipc", sync_discord_ipc, AppHandle{}, Discord{"overlay"}),
      on_async("disconnect_discord", disconnect_discord, AppHandle{}, Discord{"overlay"}),
      on_async("invite_discord_friend", invite_discord_friend, AppHandle{}, OptArg<std::string>{"userId"}),
      on_ui_thread("set_discord_activity_context", set_discord_activity_context, Discord{"overlay"},
                   Arg<std::string>{"mode"}, OptArg<std::string>{"editorProject"}),
      on_async("login_with_discord", login_with_discord, AppHandle{}, Discord{"overlay"}),
      on_async("start_supabase_oauth_loopback", start_supabase_oauth_loopback, AppHandle{},
               Arg<std::string>{"authUrl"}),
      on_async("list_audio_sources", list_audio_sources, AppHandle{}),
      on_async("get_audio_levels", get_audio_levels, AppHandle{}, Arg<bool>{"monitorMic"}),
  });
  // Returned by reference because the static outlives the call, so callers share one table and its
  // entries are not copied.
  return table;
}

// The first command to arrive also pays for building the table. The bool from the table goes back
// unchanged, and no answer for an unknown name is composed here, since that is the framework's
// part.
bool dispatch_command(App& app, Invoke& call) { return command_table().dispatch(app, call); }

}  // namespace orvex::app
