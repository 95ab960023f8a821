#pragma once
// The pages' view of the Discord link and the operations behind its commands: the status
// snapshot, the settings record as pages may read it, applying a pushed record, clearing
// the link, the forced reconnection and the friend invitation link.
//
// Threads: the snapshot and the settings copy are cheap and run on the UI thread;
// clear_discord_link and force_reconnect sleep and run on the blocking pool. Each takes
// one of the manager's locks at a time and sends on the queue after releasing it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discord/manager.hpp"

namespace orvex::discord {

inline constexpr std::string_view kDiscordRedirectUri = "http://127.0.0.1:28491/callback";

// Whether a friend's activity matches the game label (blank or "Desktop": any activity).
bool is_friend_in_game(const settings::DiscordFriendEntry& entry, std::string_view label);

// The status snapshot as the pages read it (keys in their fixed order).
nlohmann::ordered_json build_discord_status(DiscordManager& manager, std::string_view game_label);

// The settings record with the access token left out (an empty text) and "signed_in",
// true when a profile and a token are held. The token itself never leaves the back end.
nlohmann::ordered_json discord_config_for_pages(const DiscordManager& manager);

// Replaces the settings; a blank token keeps the one held (pages never see it). A new
// token is written to the token file. Wakes the worker with Reset, Reconnect or Refresh.
void apply_discord_config(DiscordManager& manager, settings::DiscordConfig config);

// Keeps a completed sign-in: enabled, the application id, the token (also written to the
// token file) and the profile; the last error is cleared and the worker reconnects.
void store_discord_sign_in(DiscordManager& manager, std::string client_id, std::string token,
                           settings::DiscordUserProfile profile);

// Signs the user out of the link: settings, worker results and the stored token cleared.
// Waits 120 ms for the worker to clear the activity, then answers the snapshot.
nlohmann::ordered_json clear_discord_link(DiscordManager& manager);

// Asks the worker for a fresh connection and answers the snapshot 320 ms later.
nlohmann::ordered_json force_discord_reconnect(DiscordManager& manager);

// "discord://-/users/<id>" for an id of digits (trimmed), else "discord://-/channels/@me".
std::string friend_invite_link(const std::optional<std::string>& user_id);

}  // namespace orvex::discord
