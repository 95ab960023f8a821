#include "app/settings_commands.hpp"


namespace orvex::app {

nlohmann::ordered_json get_hotkey_settings(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return settings::hotkey_settings_json(replay::get_hotkey_settings(*state));
}

void update_profile_configs(std::shared_ptr<replay::RirovadUrezovOtate> state, settings::ReplayConfig clip_config,
                            settings::ReplayConfig record_config) {
  replay::update_profile_configs(*state, clip_config, record_config);
}

}  // namespace orvex::app
