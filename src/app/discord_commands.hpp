#pragma once
// The Discord and sign-in commands: status and settings reads, the activity context on
// the UI thread; reconnection, disconnection, invitations and the two browser sign-ins as
// tasks whose waits run on the blocking pool.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "discord/manager.hpp"
#include "framework/app.hpp"
#include "runtime/task.hpp"

namespace orvex::app {

using DiscordManagerPtr = std::shared_ptr<discord::DiscordManager>;

nlohmann::ordered_json get_discord_status(DiscordManagerPtr manager);
nlohmann::ordered_json get_discord_config(DiscordManagerPtr manager);
void set_discord_activity_context(DiscordManagerPtr manager, std::string mode, std::optional<std::string> project);
runtime::Task<nlohmann::ordered_json> sync_discord_ipc(framework::App* app, DiscordManagerPtr manager);
runtime::Task<nlohmann::ordered_json> disconnect_discord(framework::App* app, DiscordManagerPtr manager);
runtime::Task<std::expected<void, std::string>> invite_discord_friend(framework::App* app,
                                                                      std::optional<std::string> user_id);

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> login_with_discord(framework::App* app,
                                                                                    DiscordManagerPtr manager);
runtime::Task<std::expected<std::string, std::string>> start_supabase_oauth_loopback(framework::App* app,
                                                                                    std::string auth_url);

}  // namespace orvex::app
