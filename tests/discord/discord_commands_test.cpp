// The Discord commands through the command table, as a page calls them.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "discord/discord_rig.hpp"
#include "discord/engine_presence.hpp"
#include "discord/link.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "platform/sim/shell_sim.hpp"
#include "replay/app_link.hpp"
#include "replay/engine/state.hpp"
#include "support/app_rig.hpp"

namespace orvex::app {
namespace {

using nlohmann::json;

struct DiscordCommands : test::AppFixture {
  test::TempDir folder{"orvex-discord"};
  std::shared_ptr<discord::DiscordManager> manager;

  void SetUp() override {
    make_app();
    app->on_invoke(dispatch_command);
    ASSERT_TRUE(app->start());
    // The fixture keeps its own pointer to the manager that the commands reach, so a test can
    // change it directly and then look at what a page sees. Its sockets and token file lie in the
    // temporary folder.
    manager = discord::spawn_discord_manager(test::link_options(folder.path));
    app->manage(manager);
  }
};

TEST_F(DiscordCommands, ReadsStatusAndSettingsWithoutTheToken) {
  const auto config = value_of(call("get_discord_config"));
  EXPECT_EQ(config["client_id"], "1234567890");
  EXPECT_EQ(config["enabled"], true);
  EXPECT_EQ(config["rpc_show_idle"], true);
  EXPECT_EQ(config["signed_in"], false);
  // The token is put into the manager directly. A page gets an empty access_token and learns of
  // the sign-in from signed_in and the user instead.
  discord::apply_discord_config(*manager, test::signed_in_config("secret-token"));
  const auto after = value_of(call("get_discord_config"));
  EXPECT_EQ(after["access_token"], "");
  EXPECT_EQ(after["signed_in"], true);
  EXPECT_EQ(after["oauth_user"]["username"], "nelly");
  EXPECT_EQ(value_of(call("get_discord_status"))["oauth_connected"], true);
}

TEST_F(DiscordCommands, ActivityContextGoesToThePresence) {
  EXPECT_EQ(value_of(call("set_discord_activity_context", {{"mode", "editing"}, {"editorProject", "Cut"}})), nullptr);
  EXPECT_EQ(manager->presence->get().project, "Cut");
  EXPECT_EQ(value_of(call("get_discord_status"))["rpc_details"], "Editing • Cut");
  // An explicit null clears the project, so "Cut" from the call before must be gone.
  EXPECT_EQ(value_of(call("set_discord_activity_context", {{"mode", "idle"}, {"editorProject", nullptr}})), nullptr);
  EXPECT_EQ(manager->presence->get().project, std::nullopt);
  EXPECT_EQ(error_of(call("set_discord_activity_context", json::object())),
            "invalid args `mode` for command `set_discord_activity_context`: command set_discord_activity_context "
            "missing required key mode");
}

TEST_F(DiscordCommands, InvitationOpensTheDiscordLink) {
  // Spaces around the id are trimmed, so " 123 " opens users/123. A null id opens the general
  // channels link instead of failing.
  EXPECT_EQ(value_of(call("invite_discord_friend", {{"userId", " 123 "}})), nullptr);
  EXPECT_EQ(value_of(call("invite_discord_friend", {{"userId", nullptr}})), nullptr);
  const auto opened = platform::sim::shell_opened();
  // Only the last two entries are looked at, so links opened earlier in the same process do not
  // disturb the test.
  ASSERT_GE(opened.size(), 2u);
  EXPECT_EQ(opened[opened.size() - 2], "discord://-/users/123");
  EXPECT_EQ(opened.back(), "discord://-/channels/@me");
  platform::sim::fail_next_shell_open(2);
  EXPECT_EQ(error_of(call("invite_discord_friend", {{"userId", "1"}})), "Failed to open browser URL (ShellExecuteW code 2)");
}

TEST_F(DiscordCommands, DisconnectAndSyncAnswerTheSnapshot) {
  // Signing in first gives the disconnect something to clear.
  discord::apply_discord_config(*manager, test::signed_in_config());
  const auto after = value_of(call("disconnect_discord"));
  EXPECT_EQ(after["oauth_connected"], false);
  EXPECT_EQ(after["user_profile"], nullptr);
  EXPECT_EQ(value_of(call("get_discord_status")), after);
  // No listener was set up in the temporary folder, so the sync answers with an inactive link and
  // not with an error.
  const auto synced = value_of(call("sync_discord_ipc"));
  EXPECT_EQ(synced["redirect_uri"], "http://127.0.0.1:28491/callback");
  EXPECT_EQ(synced["rpc_active"], false);
}

struct EnginePresence : DiscordCommands {
  // Shared with the replay state, and kept here so that TearDown can remove it.
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<replay::RirovadUrezovOtate> state;
  void SetUp() override {
    DiscordCommands::SetUp();
    state = replay::new_instant_replay_state(replay::engine_context(*app),
                                             {hook, std::make_shared<runtime::ManualClock>()});
  }
  void TearDown() override { hook->remove(); }
  // Puts a ready-made session into the engine state, so the presence can be tested without
  // starting a capture or an encoder.
  void run_engine(std::string label, bool recording) {
    replay::EngineSession session;
    session.config.resolution = settings::ResolutionPreset::P1440;
    session.config.framerate = settings::FrameratePreset::Fps120;
    session.active_encoder = "AMD AMF VCE (H.264)";
    session.active_capture_label = std::move(label);
    // An empty recording is enough: its mere presence turns "buffering" into "recording".
    if (recording) session.recording.emplace();
    state->engine.set(std::move(session));
  }
};

TEST_F(EnginePresence, FollowsTheRunningEngineAndItsGame) {
  run_engine("Active Game: Apex Legends", false);
  discord::publish_engine_presence(*state, *manager);
  // The game is the label without its "Active Game: " prefix. The quality text joins P1440 as
  // "1440p", Fps120 as "120 FPS" and the encoder name cut down to "AMF".
  EXPECT_EQ(manager->presence->get(), (discord::DiscordPresenceContext{"buffering", "Apex Legends", "1440p • 120 FPS • AMF", {}}));
  // Not following a game: the game in the foreground window (the default desktop's) is named.
  run_engine("Entire Screen (Primary)", true);
  discord::publish_engine_presence(*state, *manager);
  EXPECT_EQ(manager->presence->get(),
            (discord::DiscordPresenceContext{"recording", "Counter-Strike 2", "1440p • 120 FPS • AMF", {}}));
  // Without a session the presence returns to its default, so the last game does not linger.
  state->engine.set(std::nullopt);
  discord::publish_engine_presence(*state, *manager);
  EXPECT_EQ(manager->presence->get(), discord::DiscordPresenceContext{});
}

// Built on a plain rig because the DiscordCommands fixture would register a manager.
TEST(DiscordCommandsWithoutManager, AnswerTheStateError) {
  test::AppRig rig;
  rig.make_app();
  rig.app->on_invoke(dispatch_command);
  ASSERT_TRUE(rig.app->start());
  EXPECT_EQ(test::AppRig::error_of(rig.call("get_discord_status")),
            "state not managed for field `overlay` on command `get_discord_status`. You must call `.manage()` before "
            "using this command");
}

}  // namespace
}  // namespace orvex::app
