#include "app/dispatcher.hpp"

#include "app/app_commands.hpp"

namespace orvex::app {

const CommandTable& command_table() {
  static const CommandTable table({
      on_ui_thread("set_clip_sound_enabled", set_clip_sound_enabled, Arg<bool>{"enabled"}),
      on_ui_thread("get_clip_sound_enabled", get_clip_sound_enabled),
      on_ui_thread("updater_get_version", updater_get_version),
  });
  return table;
}

bool dispatch_command(App& app, Invoke& call) { return command_table().dispatch(app, call); }

}  // namespace orvex::app
