#pragma once
// The two browser sign-ins. Each opens an authorization address carrying a fresh random
// `state` (through a private page, browser_page.hpp, so no command line carries it) and
// waits, on its own 127.0.0.1 port, for the browser to come back, reading connections
// side by side; only a completion that returns that state (posted as JSON by our own
// callback page, with our own Host and no foreign Origin) is accepted, and the first
// accepted one ends the wait. A Discord sign-in that ends with an error or a cancelled
// authorization keeps its port until its deadline (held_port.hpp).
//
// - Discord: the implicit grant on port 28491; the profile is fetched with curl (the
//   token reaches curl on standard input, never on its command line); token and profile
//   go into the Discord settings and the link reconnects.
// - The hosted project: the page's authorization address on port 28492; the text the
//   project put in the redirect is handed back to the page unchanged.
//
// Threads: each runs on one blocking-pool thread for one sign-in and blocks for minutes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "discord/manager.hpp"
#include "settings/discord_config.hpp"
#include "signin/loopback_http.hpp"

namespace orvex::signin {

// Opens a local page (the path of a file) in the user's browser.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& page)>;
// Told, when no browser could be opened, the address the user can open by hand and why the
// opening failed. Called on the sign-in's thread.
using AddressByHand = std::function<void(const std::string& address, const std::string& why)>;

struct DiscordLoginOptions {
  std::uint16_t port = 28491;
  std::chrono::milliseconds wait{180'000};
  std::chrono::milliseconds request_timeout{5'000};
  std::string web_base = "https://discord.com";  // the authorization page's host
  std::string api_base = "https://discord.com";  // ORVEX_DISCORD_API_BASE
  std::string curl = "/usr/bin/curl";
  std::chrono::milliseconds settle{320};  // time given to the worker to reconnect
  BrowserOpener open_browser;
  // With it, a browser that could not be opened hands it the address and the sign-in waits
  // for that address to be opened by hand as for a browser; without, the failure ends it.
  AddressByHand address_by_hand;
  std::filesystem::path page_folder;  // where the browser's page goes; empty: the user's runtime folder
};

struct HostedLoginOptions {
  std::uint16_t port = 28492;
  std::chrono::milliseconds wait{150'000};
  std::chrono::milliseconds request_timeout{4'000};
  BrowserOpener open_browser;
  std::filesystem::path page_folder;  // where the browser's page goes; empty: the user's runtime folder
};

// The real ports, times and addresses (the API base from ORVEX_DISCORD_API_BASE).
DiscordLoginOptions default_discord_login_options(BrowserOpener opener);
HostedLoginOptions default_hosted_login_options(BrowserOpener opener);

std::string login_timeout_error();

// The whole Discord sign-in; answers the link's status afterwards.
std::expected<nlohmann::ordered_json, std::string> run_discord_login(discord::DiscordManager& manager,
                                                                     const DiscordLoginOptions& options);

// GET <api>/api/v10/users/@me with the token, through curl.
std::expected<settings::DiscordUserProfile, std::string> fetch_discord_profile(const std::string& token,
                                                                              const DiscordLoginOptions& options);

// The hosted-project sign-in: binds its port, opens `auth_url` (with the state added) and
// answers the redirect's text.
std::expected<std::string, std::string> run_hosted_login(const std::string& auth_url,
                                                         const HostedLoginOptions& options);

// The address with the state added: inside its `redirect_to` when that returns to our
// port (so the project hands it back in the redirect), else as its own parameter.
std::string with_state(const std::string& auth_url, std::string_view state, std::uint16_t port);

}  // namespace orvex::signin
