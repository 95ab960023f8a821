#pragma once
// Readers of Discord's own JSON: a user object and a relationships reply. They never
// fail: a missing or mistyped member gives a default or skips the element. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/discord_config.hpp"

namespace orvex::discord {

inline constexpr std::string_view kDiscordCdn = "https://cdn.discordapp.com";

// The value at a path of object keys ("/data/user"), or null when a step is missing or
// not an object.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer);

// None without a non-blank text "id". The avatar address is built only from an id of
// digits and a hash of [A-Za-z0-9_]; anything else gets the default avatar.
std::optional<settings::DiscordUserProfile> parse_discord_user(const nlohmann::json& value);

// The online friends of a GET_RELATIONSHIPS reply; `now` in Unix seconds.
std::vector<settings::DiscordFriendEntry> parse_relationships(const nlohmann::json& reply, std::uint64_t now);

}  // namespace orvex::discord
