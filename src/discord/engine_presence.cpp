// Engine presence: reads the running session under the engine mutex and hands the
// presence setter what the activity needs.
#include "discord/engine_presence.hpp"

#include <fmt/format.h>

#include "discord/manager.hpp"
#include "platform/windows.hpp"
#include "replay/capture/game_detection.hpp"
#include "replay/profile/config_rules.hpp"

namespace orvex::discord {
namespace {

constexpr std::string_view kActiveGamePrefix = "Active Game: ";

std::string_view resolution_label(settings::ResolutionPreset preset) {
  using enum settings::ResolutionPreset;
  switch (preset) {
    case Native: return "Native";
    case P720: return "720p";
    case P1080: return "1080p";
    case P1440: return "1440p";
    case P4K: return "4K";
  }
  // Reached by a value outside the enumerators, which would otherwise run off the function's end.
  return "Native";
}

std::string_view encoder_label(std::string_view name) {
  // A case-sensitive search anywhere in the name; a name with neither mark, an empty one included,
  // ends as "GPU".
  if (name.find("NVENC") != std::string_view::npos) return "NVENC";
  if (name.find("AMF") != std::string_view::npos) return "AMF";
  return "GPU";
}

}  // namespace

std::string engine_specs(const settings::ReplayConfig& config, std::string_view encoder_name) {
  return fmt::format("{} • {} FPS • {}", resolution_label(config.resolution),
                     replay::frames_per_second(config.framerate), encoder_label(encoder_name));
}

void publish_engine_presence(replay::RirovadUrezovOtate& state, DiscordManager& manager) {
  // The presence is set inside the callback, so the label, configuration and encoder come from one
  // session that cannot change in between.
  state.engine.with([&](const std::optional<replay::EngineSession>& session) {
    if (!session) return set_engine_presence(manager, false, false, std::nullopt, std::nullopt);
    std::optional<std::string> game;
    if (std::string_view label = session->active_capture_label; label.starts_with(kActiveGamePrefix)) {
      // Drops the 13 characters of the prefix: "Active Game: Foo" gives "Foo". The text is copied,
      // as the label only views the session's string.
      game = std::string(label.substr(kActiveGamePrefix.size()));
    } else if (const auto window = platform::foreground_window(); window != platform::kNullWindow) {
      // Tried only when the label names no game; with no foreground window either, the game stays
      // empty and the presence is still set.
      game = replay::capture::detect_game_window(window);
    }
    set_engine_presence(manager, true, session->recording.has_value(), std::move(game),
                        engine_specs(session->config, session->active_encoder));
  });
}

}  // namespace orvex::discord
