// The pages' view of the link: the status snapshot, the settings as pages may read them,
// applying pushed settings (and where the token goes), disconnecting, invitations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "discord/discord_rig.hpp"
#include "discord/link.hpp"
#include "discord/token_store.hpp"

namespace orvex::discord {
namespace {

using Cmd = DiscordWorkerCommand;
using nlohmann::json;
using settings::DiscordFriendEntry;

// The order of the members matters: the rig needs the folder's path and m refers into the rig.
// status() turns the snapshot into text and parses it again, so the tests see what a page would
// read.
struct Link : ::testing::Test {
  test::TempDir folder{"orvex-discord"};
  test::QueueRig rig{test::link_options(folder.path)};
  DiscordManager& m = *rig.manager;
  json status(std::string_view label = "") { return json::parse(build_discord_status(m, label).dump()); }
};

TEST_F(Link, StatusBeforeSignInPreviewsTheIdleActivity) {
  // The raw text is compared, so the order of the keys is held too. status() would lose it,
  // because json sorts keys when it parses.
  EXPECT_EQ(build_discord_status(m, "").dump(),
            R"({"pipe_detected":false,"connected_user":null,"user_profile":null,"oauth_connected":false,)"
            R"("rpc_active":false,"rpc_enabled":true,"rpc_details":"In Orvex Clip Studio","rpc_state":"Browsing Clips",)"
            R"("rpc_started_at":null,"redirect_uri":"http://127.0.0.1:28491/callback","last_error":null,"friends":[]})");
}

TEST_F(Link, StatusNamesTheProfileAndNeedsATokenToCountAsSignedIn) {
  // A token of blanks counts as no token, so a known profile alone leaves oauth_connected false.
  auto config = test::signed_in_config("   ");
  config.oauth_user->global_name = "  Nelly ";
  m.config->set(config);
  EXPECT_EQ(status()["connected_user"], "Nelly");
  EXPECT_EQ(status()["oauth_connected"], false);
  // A blank global name counts as missing, and the user name takes its place.
  config.oauth_user->global_name = "   ";
  config.access_token = "t";
  m.config->set(config);
  EXPECT_EQ(status()["connected_user"], "nelly");
  EXPECT_EQ(status()["oauth_connected"], true);

  // Without a signed-in profile the one the client reported is shown.
  config.oauth_user.reset();
  m.config->set(config);
  // The worker's results are kept apart from the settings. The texts it stored are shown in place
  // of the idle preview.
  m.runtime->with([](DiscordRuntimeStatus& s) {
    s.connected_user = settings::DiscordUserProfile{"9", "client-user", std::nullopt, std::nullopt};
    s.rpc_details = "Sent";
    s.rpc_state = "Line";
    s.rpc_started_at = 77;
    s.rpc_active = true;
  });
  const auto s = status();
  EXPECT_EQ(s["connected_user"], "client-user");
  EXPECT_EQ(s["user_profile"]["id"], "9");
  EXPECT_EQ(s["rpc_details"], "Sent");
  EXPECT_EQ(s["rpc_state"], "Line");
  EXPECT_EQ(s["rpc_started_at"], 77);
}

TEST_F(Link, FriendsPassTheInGameFilterOnlyWhileEnabled) {
  auto entry = [](std::string id, std::string game) { return DiscordFriendEntry{id, id, "online", game, "Playing now", {}}; };
  m.runtime->with([&](DiscordRuntimeStatus& s) {
    // Friends 1, 2 and 4 are in no game: "Online" is the placeholder parse_relationships gives to
    // a friend without one, here matched in any case, and a blank name counts the same. They are
    // missing from each list below.
    s.friends = {entry("1", "Online"), entry("2", "ONLINE"), entry("3", "Apex Legends"), entry("4", "  "),
                 entry("5", "apex"), entry("6", "Dota 2"), entry("7", "ÉCLAIR")};
  });
  auto ids = [&](std::string_view label) {
    std::vector<std::string> out;
    // The snapshot needs a name of its own: a loop over a member of a temporary would read it
    // after its destruction.
    const auto snapshot = status(label);
    for (const auto& f : snapshot["friends"]) out.push_back(f["user_id"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(""), (V{"3", "5", "6", "7"}));
  // The label is trimmed, and "Desktop" narrows the list no more than an empty label does.
  EXPECT_EQ(ids(" Desktop "), (V{"3", "5", "6", "7"}));
  EXPECT_EQ(ids("APEX LEGENDS"), (V{"3", "5"}));  // equal, or the label contains the game
  EXPECT_EQ(ids("Legends"), (V{"3"}));           // the game contains the label
  EXPECT_EQ(ids("éclair"), (V{"7"}));             // full Unicode lower case
  EXPECT_EQ(ids("Chess"), V{});
  auto config = m.config->get();
  config.enabled = false;
  m.config->set(config);
  EXPECT_EQ(ids(""), V{});
  EXPECT_EQ(status()["rpc_enabled"], false);
}

TEST_F(Link, PushedSettingsWakeTheWorkerAndKeepTheHeldToken) {
  const auto token_file = m.options.token_file;
  apply_discord_config(m, test::signed_in_config("first-token"));
  EXPECT_EQ(read_stored_token(token_file), "first-token");
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // The mask drops the file type bits, so just the permissions are compared: the owner may read
  // and write, others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Pages never hold the token: what they read back has none, and pushing that back keeps it.
  const auto for_pages = json::parse(discord_config_for_pages(m).dump());
  EXPECT_EQ(for_pages["access_token"], "");
  EXPECT_EQ(for_pages["signed_in"], true);
  // Searching the whole text finds the token under any key, not just under access_token.
  EXPECT_EQ(discord_config_for_pages(m).dump().find("first-token"), std::string::npos);
  auto pushed = settings::read_discord_config(for_pages);
  ASSERT_TRUE(pushed);
  // An empty token in pushed settings means "unchanged", so the held one stays. The second push
  // alters nothing and still wakes the worker.
  apply_discord_config(m, *pushed);
  apply_discord_config(m, *pushed);
  EXPECT_EQ(m.config->get().access_token, "first-token");
  pushed->enabled = false;
  apply_discord_config(m, *pushed);
  EXPECT_EQ(rig.sent(), (std::vector{Cmd::Refresh, Cmd::Refresh, Cmd::Refresh, Cmd::Reset}));
}

TEST_F(Link, ConfiguredIdCountsOnlyWithoutABuiltInOne) {
  auto options = test::link_options(folder.path);
  // A blank built-in id counts as none, so the configured one decides. Trimmed ids are compared:
  // "" to "111" and "111" to "222" ask for Reconnect, "111" to " 111 " is the same id and just
  // refreshes, and a blank id leaves nothing to connect with, hence Reset.
  options.built_in_client_id = "  ";
  test::QueueRig own{options};
  auto config = test::signed_in_config();
  config.client_id = "111";
  apply_discord_config(*own.manager, config);  // "" -> "111"
  apply_discord_config(*own.manager, config);
  config.client_id = " 111 ";
  apply_discord_config(*own.manager, config);
  config.client_id = "222";
  apply_discord_config(*own.manager, config);
  config.client_id = " ";
  apply_discord_config(*own.manager, config);
  EXPECT_EQ(own.sent(), (std::vector{Cmd::Reconnect, Cmd::Refresh, Cmd::Refresh, Cmd::Reconnect, Cmd::Reset}));
}

TEST_F(Link, DisconnectForgetsTheUserTokenAndWorkerResults) {
  apply_discord_config(m, test::signed_in_config());
  m.runtime->with([](DiscordRuntimeStatus& s) {
    s.friends = {{"1", "a", "online", "Apex", "Playing now", {}}};
    s.last_error = "old";
    s.rpc_active = true;
    s.rpc_details = "x";
  });
  // The answer is the same snapshot that status() gives afterwards, so a page needs no second
  // request.
  const auto answer = json::parse(clear_discord_link(m).dump());
  EXPECT_EQ(answer["oauth_connected"], false);
  EXPECT_EQ(answer["user_profile"], nullptr);
  EXPECT_EQ(answer["connected_user"], nullptr);
  EXPECT_EQ(answer["rpc_active"], false);
  EXPECT_EQ(answer["last_error"], nullptr);
  EXPECT_EQ(answer["friends"], json::array());
  EXPECT_EQ(status(), answer);
  const auto config = m.config->get();
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.client_id, "1234567890");
  EXPECT_TRUE(config.rpc_show_idle);
  // If the file stayed, the next manager would read the token back when it starts.
  EXPECT_FALSE(std::filesystem::exists(m.options.token_file));
  EXPECT_EQ(rig.sent(), (std::vector{Cmd::Refresh, Cmd::Reset}));
}

TEST(DiscordInvite, OpensAUserOnlyForAnIdOfDigits) {
  EXPECT_EQ(friend_invite_link("123"), "discord://-/users/123");
  EXPECT_EQ(friend_invite_link(" 123 "), "discord://-/users/123");
  // The id becomes part of the link's path, so "1/../x" must not pass: it would lead elsewhere. A
  // missing id gets the same fallback.
  for (const std::optional<std::string>& other : {std::optional<std::string>("12a"), std::optional<std::string>(""),
                                                  std::optional<std::string>(), std::optional<std::string>("1/../x")})
    EXPECT_EQ(friend_invite_link(other), "discord://-/channels/@me");
}

TEST(DiscordToken, StoredTokenSurvivesARestartOfTheManager) {
  test::TempDir folder{"orvex-discord"};
  auto options = test::link_options(folder.path);
  // The token has to be on disk before the manager is spawned, which reads it at the start. The
  // profile does not come back with it, and the worker does not take a token alone for a sign-in.
  ASSERT_TRUE(store_token(options.token_file, "kept"));
  auto manager = spawn_discord_manager(options);
  EXPECT_EQ(manager->config->get().access_token, "kept");
  EXPECT_EQ(manager->config->get().client_id, "1234567890");
  EXPECT_FALSE(manager->config->get().oauth_user);
}

}  // namespace
}  // namespace orvex::discord
