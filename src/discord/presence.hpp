#pragma once
// What the user is doing, as the Discord activity shows it, and the two lines of text
// built from it. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/discord_config.hpp"

namespace orvex::discord {

// The application id this build registered with Discord (the build setting
// ORVEX_DISCORD_CLIENT_ID); a configured id is used only when this is blank.
inline constexpr std::string_view kBuiltInClientId = ORVEX_DISCORD_CLIENT_ID;

struct DiscordPresenceContext {
  std::string mode = "idle";  // "idle", "buffering", "recording", "editing" or any page text
  std::optional<std::string> game;
  std::optional<std::string> specs;
  std::optional<std::string> project;

  bool operator==(const DiscordPresenceContext&) const = default;
};

// Details (first line) and state (second line).
using ActivityText = std::pair<std::string, std::string>;

// The built-in id trimmed when it is non-empty, else the configured one trimmed.
std::string normalize_client_id(std::string_view configured, std::string_view built_in = kBuiltInClientId);

// None when the settings show no activity for this presence.
std::optional<ActivityText> build_activity_text(const settings::DiscordConfig& config,
                                                const DiscordPresenceContext& presence);

}  // namespace orvex::discord
