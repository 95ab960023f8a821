// Status snapshot, settings for pages, and the link operations of the Discord commands.
#include "discord/link.hpp"

#include <thread>

#include "discord/ipc.hpp"
#include "discord/token_store.hpp"
#include "replay/capture/unicode_case.hpp"
#include "settings/text.hpp"

namespace orvex::discord {
namespace {

using nlohmann::ordered_json;

std::string lower_trimmed(std::string_view text) {
  return replay::capture::lower_case(settings::trim_white_space(text));
}

ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Both halves are required: a token with no profile, such as one just read back from the token
// file, does not count as signed in.
bool signed_in(const settings::DiscordConfig& config) {
  return config.oauth_user && !settings::is_blank(config.access_token);
}

// A global name of only spaces counts as missing, so the username is shown instead. Only a missing
// profile gives none.
std::optional<std::string> display_name(const std::optional<settings::DiscordUserProfile>& profile) {
  if (!profile) return std::nullopt;
  if (profile->global_name && !settings::is_blank(*profile->global_name))
    return std::string(settings::trim_white_space(*profile->global_name));
  return profile->username;
}

}  // namespace

bool is_friend_in_game(const settings::DiscordFriendEntry& entry, std::string_view label) {
  const std::string g = lower_trimmed(entry.game_name);
  // This test comes before the label's, so a friend who is merely online is left out even when the
  // label accepts any activity. It also keeps an empty name from the search below, where find("")
  // succeeds at position 0 and would match every label.
  if (g.empty() || g == "online") return false;
  const std::string l = lower_trimmed(label);
  if (l.empty() || l == "desktop") return true;
  // Containment is tried both ways because either side may carry extra words: the label "Hades"
  // matches the activity "Hades II", and the label "Hades II - Vulkan" matches it too.
  return g.find(l) != std::string::npos || l.find(g) != std::string::npos;
}

ordered_json build_discord_status(DiscordManager& manager, std::string_view game_label) {
  // These are copies, each taken under its own lock and released before the runtime lock below, so
  // no two locks are nested. The folder probe is also done before that lock, which keeps file
  // system calls out of the time the worker waits.
  const auto config = manager.config->get();
  const auto presence = manager.presence->get();
  const auto preview = build_activity_text(config, presence);
  const bool pipe_detected = probe_discord_pipes(manager.options.socket_folder);
  // The worker's stores wait while the snapshot is taken.
  return manager.runtime->with([&](const DiscordRuntimeStatus& rt) {
    // The signed-in profile wins over the user the worker saw on the pipe. A name can therefore
    // appear while oauth_connected is false, since that flag looks at the settings alone.
    const auto profile = config.oauth_user ? config.oauth_user : rt.connected_user;
    ordered_json friends = ordered_json::array();
    if (config.enabled)
      for (const auto& f : rt.friends)
        if (is_friend_in_game(f, game_label)) friends.push_back(settings::discord_friend_entry_json(f));
    ordered_json status;
    status["pipe_detected"] = pipe_detected;
    status["connected_user"] = optional_json(display_name(profile));
    status["user_profile"] = profile ? settings::discord_user_profile_json(*profile) : ordered_json(nullptr);
    status["oauth_connected"] = signed_in(config);
    status["rpc_active"] = rt.rpc_active;
    status["rpc_enabled"] = config.enabled && config.rpc_enabled;
    // What the worker recorded comes first; without it the text the current settings would give is
    // shown, so the line can be filled while rpc_active is false. For instance, with presence on,
    // idle shown and nothing recorded, the details read "In Orvex Clip Studio". The state line
    // falls back separately in the same way.
    status["rpc_details"] = optional_json(rt.rpc_details ? rt.rpc_details
                                          : preview       ? std::optional(preview->first)
                                                          : std::nullopt);
    status["rpc_state"] = optional_json(rt.rpc_state ? rt.rpc_state
                                        : preview     ? std::optional(preview->second)
                                                      : std::nullopt);
    status["rpc_started_at"] = rt.rpc_started_at ? ordered_json(*rt.rpc_started_at) : ordered_json(nullptr);
    status["redirect_uri"] = kDiscordRedirectUri;
    status["last_error"] = optional_json(rt.last_error);
    status["friends"] = std::move(friends);
    return status;
  });
}

ordered_json discord_config_for_pages(const DiscordManager& manager) {
  auto config = manager.config->get();
  // Worked out before the token is cleared, because signed_in reads the token and would answer
  // false afterwards. Only the local copy is cleared; the shared record keeps its token.
  const bool in = signed_in(config);
  config.access_token.clear();
  auto out = settings::discord_config_json(config);
  out["signed_in"] = in;
  return out;
}

void apply_discord_config(DiscordManager& manager, settings::DiscordConfig config) {
  const auto& built_in = manager.options.built_in_client_id;
  std::string old_id, held_token;
  manager.config->with([&](const settings::DiscordConfig& c) {
    old_id = normalize_client_id(c.client_id, built_in);
    held_token = c.access_token;
  });
  const std::string new_id = normalize_client_id(config.client_id, built_in);
  // After this a blank token equals the held one, so new_token is false and the file is left
  // alone. A token is therefore not removed through here; clear_discord_link does that.
  if (settings::is_blank(config.access_token)) config.access_token = held_token;
  const bool new_token = config.access_token != held_token;
  const bool enabled = config.enabled;
  if (new_token && !manager.options.token_file.empty())
    (void)store_token(manager.options.token_file, config.access_token);
  // The record is replaced before the command is sent, so a worker woken by it finds the new
  // settings. `enabled` was read earlier because config is moved from here.
  manager.config->set(std::move(config));
  // Reset takes precedence, then a changed id. With a blank built-in id, going from "111" to "222"
  // gives Reconnect, while " 111 " trims to the same id and gives Refresh. A non-blank built-in id
  // makes both sides equal, so editing the configured id only refreshes.
  manager.send(!enabled || new_id.empty() ? DiscordWorkerCommand::Reset
               : new_id != old_id         ? DiscordWorkerCommand::Reconnect
                                          : DiscordWorkerCommand::Refresh);
}

void store_discord_sign_in(DiscordManager& manager, std::string client_id, std::string token,
                           settings::DiscordUserProfile profile) {
  // The file is written first because the token is moved into the record below. A failed write is
  // ignored: the sign-in still holds in memory for this run.
  if (!manager.options.token_file.empty()) (void)store_token(manager.options.token_file, token);
  // All four fields change under one lock, so no reader sees the new token beside the old profile.
  manager.config->with([&](settings::DiscordConfig& c) {
    c.enabled = true;
    c.client_id = std::move(client_id);
    c.access_token = std::move(token);
    c.oauth_user = std::move(profile);
  });
  manager.runtime->with([](DiscordRuntimeStatus& s) { s.last_error.reset(); });
  manager.send(DiscordWorkerCommand::Reconnect);
}

ordered_json clear_discord_link(DiscordManager& manager) {
  // The link is disabled before the worker is told to reset, and the client id is kept for a later
  // sign-in. With enabled false, the snapshot returned at the end has no friends and no preview
  // text.
  manager.config->with([](settings::DiscordConfig& c) {
    c.enabled = false;
    c.access_token.clear();
    c.oauth_user.reset();
  });
  if (!manager.options.token_file.empty()) (void)store_token(manager.options.token_file, "");
  manager.runtime->set(DiscordRuntimeStatus{});
  manager.send(DiscordWorkerCommand::Reset);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  return build_discord_status(manager, "");
}

ordered_json force_discord_reconnect(DiscordManager& manager) {
  manager.send(DiscordWorkerCommand::Reconnect);
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  // The empty label lets through friends in any game. The pause is a fixed wait, not an
  // acknowledgement, so the snapshot shows whatever the worker has reached by then.
  return build_discord_status(manager, "");
}

std::string friend_invite_link(const std::optional<std::string>& user_id) {
  const auto id = user_id ? settings::trim_white_space(*user_id) : std::string_view{};
  // One non-digit rejects the whole id: " 123 " gives the link for 123, while "12a" or a missing
  // id opens the direct messages page.
  if (!id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos)
    return "discord://-/users/" + std::string(id);
  return "discord://-/channels/@me";
}

}  // namespace orvex::discord
