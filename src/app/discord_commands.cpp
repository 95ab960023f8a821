// Discord command bodies. A blocking body that throws ends its task; the command table
// answers the task's failure text. Jobs are named locals, moved into the awaited call:
// g++ 12 can destroy a temporary inside a co_await expression twice.
#include "app/discord_commands.hpp"

#include "app/open_url.hpp"
#include "discord/link.hpp"
#include "overlay/controller.hpp"
#include "signin/sign_in.hpp"

namespace orvex::app {

namespace {

// The overlay shows the Discord link: it gets the new state after each change of it.
void emit_overlay_state(framework::App* app) {
  if (auto overlay = app->try_state<overlay::OverlayController>()) overlay::emit_overlay_state(*overlay, *app);
}

}  // namespace

nlohmann::ordered_json get_discord_status(DiscordManagerPtr manager) {
  return discord::build_discord_status(*manager, "");
}

nlohmann::ordered_json get_discord_config(DiscordManagerPtr manager) {
  return discord::discord_config_for_pages(*manager);
}

void set_discord_activity_context(DiscordManagerPtr manager, std::string mode, std::optional<std::string> project) {
  discord::set_presence_mode(*manager, std::move(mode), std::move(project));
}

runtime::Task<nlohmann::ordered_json> sync_discord_ipc(framework::App* app, DiscordManagerPtr manager) {
  auto job = [manager] { return discord::force_discord_reconnect(*manager); };
  auto status = co_await app->runtime().blocking(std::move(job));
  emit_overlay_state(app);
  co_return status;
}

runtime::Task<nlohmann::ordered_json> disconnect_discord(framework::App* app, DiscordManagerPtr manager) {
  auto job = [manager] { return discord::clear_discord_link(*manager); };
  auto status = co_await app->runtime().blocking(std::move(job));
  emit_overlay_state(app);
  co_return status;
}

runtime::Task<std::expected<void, std::string>> invite_discord_friend(framework::App* app,
                                                                      std::optional<std::string> user_id) {
  auto link = discord::friend_invite_link(user_id);
  auto opened = co_await open_url_async(app->runtime(), std::move(link));
  co_return opened;
}

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> login_with_discord(framework::App* app,
                                                                                    DiscordManagerPtr manager) {
  auto job = [app, manager] {
    auto options = signin::default_discord_login_options(open_page_in_browser);
    // With no browser to open, the page shows the address to open by hand while the sign-in waits.
    options.address_by_hand = [app](const std::string& address, const std::string& why) {
      app->emit("discord-login-address", {{"url", address}, {"error", why}});
    };
    return signin::run_discord_login(*manager, options);
  };
  auto status = co_await app->runtime().blocking(std::move(job));
  emit_overlay_state(app);
  co_return status;
}

runtime::Task<std::expected<std::string, std::string>> start_supabase_oauth_loopback(framework::App* app,
                                                                                    std::string auth_url) {
  auto job = [auth_url = std::move(auth_url)] {
    return signin::run_hosted_login(auth_url, signin::default_hosted_login_options(open_page_in_browser));
  };
  auto answer = co_await app->runtime().blocking(std::move(job));
  co_return answer;
}

}  // namespace orvex::app
