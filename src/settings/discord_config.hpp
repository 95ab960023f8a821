#pragma once
// The Discord settings the pages push and read back, with the two records they carry:
// the signed-in user's profile and the friends list.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "settings/json_reader_fwd.hpp"

namespace orvex::settings {

struct DiscordUserProfile {
  std::string id;
  std::string username;
  std::optional<std::string> global_name;
  std::optional<std::string> avatar_url;

  bool operator==(const DiscordUserProfile&) const = default;
};

struct DiscordFriendEntry {
  std::string user_id;
  std::string display_name;
  std::string status;
  std::string game_name;
  std::string elapsed_label;
  std::optional<std::string> streak_label;

  bool operator==(const DiscordFriendEntry&) const = default;
};

// Every field has its default; the Discord manager starts from these with its own
// application id in `client_id`.
struct DiscordConfig {
  bool enabled = true;
  std::string client_id;
  std::string access_token;
  std::optional<DiscordUserProfile> oauth_user;
  bool rpc_enabled = true;
  bool rpc_show_game = true;
  bool rpc_show_specs = true;
  bool rpc_show_elapsed = true;
  bool rpc_show_idle = true;
  std::vector<DiscordFriendEntry> squad;

  bool operator==(const DiscordConfig&) const = default;
};

std::expected<DiscordUserProfile, std::string> read_discord_user_profile(const nlohmann::json& value);
std::expected<DiscordFriendEntry, std::string> read_discord_friend_entry(const nlohmann::json& value);
std::expected<DiscordConfig, std::string> read_discord_config(const nlohmann::json& value);

template <>
struct JsonReader<DiscordUserProfile> {
  static std::expected<DiscordUserProfile, std::string> read(const nlohmann::json& v) {
    return read_discord_user_profile(v);
  }
};
template <>
struct JsonReader<DiscordFriendEntry> {
  static std::expected<DiscordFriendEntry, std::string> read(const nlohmann::json& v) {
    return read_discord_friend_entry(v);
  }
};
template <>
struct JsonReader<DiscordConfig> {
  static std::expected<DiscordConfig, std::string> read(const nlohmann::json& v) { return read_discord_config(v); }
};

// JSON values, keys in declaration order, none as null.
nlohmann::ordered_json discord_user_profile_json(const DiscordUserProfile& profile);
nlohmann::ordered_json discord_friend_entry_json(const DiscordFriendEntry& entry);
nlohmann::ordered_json discord_config_json(const DiscordConfig& config);
// Compact JSON text of the settings, token and profile included.
std::string write_discord_config(const DiscordConfig& config);

}  // namespace orvex::settings
