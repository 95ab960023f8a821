// The activity text table: one row per mode, the game and specs switches applied to the
// two engine rows.
#include "discord/presence.hpp"

#include <fmt/format.h>

#include "settings/text.hpp"

namespace orvex::discord {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes are what make indexing b by a's length valid below. Only A to Z are folded; other
  // bytes, including those of UTF-8 letters, must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The game worth naming: non-blank and not the desktop.
std::optional<std::string> shown_game(const settings::DiscordConfig& config, const DiscordPresenceContext& presence) {
  // With the switch off the game is treated as unknown, so the row's wording without a game is
  // used. Otherwise the name is returned trimmed but in its own case, and " Desktop " yields none.
  if (!config.rpc_show_game || !presence.game) return std::nullopt;
  const auto game = settings::trim_white_space(*presence.game);
  if (game.empty() || equals_ignoring_ascii_case(game, "desktop")) return std::nullopt;
  return std::string(game);
}

struct EngineRow {
  std::string_view mode;
  std::string_view with_game;     // "{}" filled with the game
  std::string_view without_game;
  std::string_view default_specs;  // with the specs switch on and no specs
  std::string_view specs_off;
};

constexpr EngineRow kEngineRows[] = {
    {"recording", "Recording {}", "Recording Gameplay", "GPU Hardware Recording", "Recording Live"},
    {"buffering", "Clipping {}", "Instant Replay Armed", "Replay Buffer Armed", "Ready to Clip"},
};

ActivityText engine_activity(const EngineRow& row, const settings::DiscordConfig& config,
                             const DiscordPresenceContext& presence) {
  const auto game = shown_game(config, presence);
  // The pattern comes from the table at run time, hence fmt::runtime; a malformed one would throw
  // here instead of failing the build. The game is an argument, so braces in its name are plain
  // text: "Hades" while buffering gives "Clipping Hades".
  std::string details = game ? fmt::format(fmt::runtime(row.with_game), *game) : std::string(row.without_game);
  // The switch is tested first, so specs that are present stay hidden when it is off. Specs that
  // are present but empty are shown as they are; only missing ones take the default.
  std::string state = !config.rpc_show_specs ? std::string(row.specs_off)
                      : presence.specs       ? *presence.specs
                                             : std::string(row.default_specs);
  return {std::move(details), std::move(state)};
}

}  // namespace

std::string normalize_client_id(std::string_view configured, std::string_view built_in) {
  // The result is empty when both ids are blank, which apply_discord_config answers with Reset.
  const auto fixed = settings::trim_white_space(built_in);
  if (!fixed.empty()) return std::string(fixed);
  return std::string(settings::trim_white_space(configured));
}

std::optional<ActivityText> build_activity_text(const settings::DiscordConfig& config,
                                                const DiscordPresenceContext& presence) {
  if (!config.enabled || !config.rpc_enabled) return std::nullopt;
  for (const auto& row : kEngineRows)
    if (presence.mode == row.mode) return engine_activity(row, config, presence);
  if (presence.mode == "editing") {
    const bool named = presence.project && !presence.project->empty();
    return ActivityText{named ? "Editing • " + *presence.project : "Editing a Clip", "Orvex Studio Editor"};
  }
  // Only the exact mode "idle" is hidden by this switch. Any other text a page sets, such as
  // "settings", falls through to the general lines below even with the switch off.
  if (presence.mode == "idle" && !config.rpc_show_idle) return std::nullopt;
  return ActivityText{"In Orvex Clip Studio", "Browsing Clips"};
}

}  // namespace orvex::discord
