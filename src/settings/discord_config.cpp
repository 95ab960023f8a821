/*
 * Converts the Discord settings and their two nested records to and from JSON by way of one field
 * table per struct. Each table pairs a JSON key with a pointer to the member that holds it, and
 * read_record and write_record are called with the struct type to select it. The JsonReader
 * specialisations in the header forward to the read functions here, so a profile or friend entry
 * read through them uses the same tables. The tables must stay above those functions, because a
 * template has to be specialised before its first use.
 */
#include "settings/discord_config.hpp"

#include "settings/record.hpp"

namespace orvex::settings {

template <>
struct RecordFields<DiscordUserProfile> {
  using R = DiscordUserProfile;
  static constexpr std::string_view name = "DiscordUserProfile";
  static constexpr auto fields = std::tuple{
      required_field("id", &R::id),
      required_field("username", &R::username),
      optional_field("global_name", &R::global_name),
      optional_field("avatar_url", &R::avatar_url),
  };
};

// Keys are spelled out apart from the members, so renaming a member leaves the stored JSON key
// unchanged. Only `streak_label` is optional in the struct, and only it is declared so here.
template <>
struct RecordFields<DiscordFriendEntry> {
  using R = DiscordFriendEntry;
  static constexpr std::string_view name = "DiscordFriendEntry";
  static constexpr auto fields = std::tuple{
      required_field("user_id", &R::user_id),
      required_field("display_name", &R::display_name),
      required_field("status", &R::status),
      required_field("game_name", &R::game_name),
      required_field("elapsed_label", &R::elapsed_label),
      optional_field("streak_label", &R::streak_label),
  };
};

// All fields are declared as defaulted, unlike those of the two records above, which have required
// ones. The order follows the struct's declaration, which is the key order the header promises.
template <>
struct RecordFields<DiscordConfig> {
  using R = DiscordConfig;
  static constexpr std::string_view name = "DiscordConfig";
  static constexpr auto fields = std::tuple{
      defaulted_field("enabled", &R::enabled),
      defaulted_field("client_id", &R::client_id),
      defaulted_field("access_token", &R::access_token),
      defaulted_field("oauth_user", &R::oauth_user),
      defaulted_field("rpc_enabled", &R::rpc_enabled),
      defaulted_field("rpc_show_game", &R::rpc_show_game),
      defaulted_field("rpc_show_specs", &R::rpc_show_specs),
      defaulted_field("rpc_show_elapsed", &R::rpc_show_elapsed),
      defaulted_field("rpc_show_idle", &R::rpc_show_idle),
      defaulted_field("squad", &R::squad),
  };
};

std::expected<DiscordUserProfile, std::string> read_discord_user_profile(const nlohmann::json& value) {
  return read_record<DiscordUserProfile>(value);
}

std::expected<DiscordFriendEntry, std::string> read_discord_friend_entry(const nlohmann::json& value) {
  return read_record<DiscordFriendEntry>(value);
}

std::expected<DiscordConfig, std::string> read_discord_config(const nlohmann::json& value) {
  return read_record<DiscordConfig>(value);
}

nlohmann::ordered_json discord_user_profile_json(const DiscordUserProfile& profile) { return write_record(profile); }

nlohmann::ordered_json discord_friend_entry_json(const DiscordFriendEntry& entry) { return write_record(entry); }

nlohmann::ordered_json discord_config_json(const DiscordConfig& config) { return write_record(config); }

// Built from the same value as discord_config_json, so the text and the value carry the same keys.
std::string write_discord_config(const DiscordConfig& config) { return compact_text(write_record(config)); }

}  // namespace orvex::settings
