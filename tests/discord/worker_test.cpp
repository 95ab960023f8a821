// The presence worker against the scripted Discord client: connection, rejection,
// authentication, friends, activity publication with its throttle, peers that vanish,
// go silent, belong to another user or send malformed frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include "discord/discord_rig.hpp"
#include "discord/fake_discord.hpp"
#include "discord/link.hpp"
#include "discord/manager.hpp"

namespace orvex::discord {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeDiscord;
using test::PeerFrame;
using test::PeerReply;

const json kUser = {{"id", "4194304"}, {"username", "nelly"}, {"global_name", "Nelly"}};

json friend_playing(std::string id, std::string game) {
  return {{"type", 1},
          {"user", {{"id", id}, {"username", "u" + id}}},
          {"presence", {{"status", "online"}, {"activity", {{"name", game}}}}}};
}

// The handshake carries no cmd and so is left out of these counts. The order of arrival is kept,
// so an index into the result means the first, second or third such request.
std::vector<PeerFrame> with_cmd(const std::vector<PeerFrame>& frames, std::string_view cmd) {
  std::vector<PeerFrame> out;
  for (const auto& f : frames)
    if (f.cmd() == cmd) out.push_back(f);
  return out;
}

// The initializer of options reads folder and clock, so both must be declared before it. The
// manager comes last and is therefore released first, while the folder still exists.
struct Worker : ::testing::Test {
  test::TempDir folder{"orvex-discord"};
  // The worker's intervals follow this clock, which stands still until a test advances it. The
  // sleeps in the tests are real time: they give the worker's thread a chance to run without
  // making anything due.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  DiscordLinkOptions options = [this] {
    auto o = test::link_options(folder.path);
    o.clock = clock;
    return o;
  }();
  std::shared_ptr<DiscordManager> manager;

  // The options are handed over here, so a test has to change them before this call, and rt()
  // needs the manager it creates. A second call spawns the new manager before the old one is
  // released.
  void start() { manager = spawn_discord_manager(options); }
  DiscordRuntimeStatus rt() const { return manager->runtime->get(); }
  // The blanks around the token are there to be trimmed: the client must receive "tok-secret".
  void sign_in(std::string token = " tok-secret ") { apply_discord_config(*manager, test::signed_in_config(token)); }
  bool connected() const { return eventually([&] { return rt().rpc_active; }); }
  // The first activity is stored (and its time taken) before the test moves the clock.
  bool published() const { return eventually([&] { return rt().rpc_active && rt().rpc_details.has_value(); }); }
  std::uint64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
  }
};

TEST_F(Worker, ConnectsOnlyAfterSignInThenAuthenticatesListsFriendsAndPublishes) {
  // The client listens on socket 3 only.
  FakeDiscord peer(folder.path, 3, test::discord_client_script(kUser, json::array({friend_playing("7", "Apex")})));
  start();
  manager->send(DiscordWorkerCommand::Refresh);
  apply_discord_config(*manager, [] {
    auto c = test::signed_in_config();
    c.oauth_user.reset();  // a token alone is no sign-in
    return c;
  }());
  // That nothing happens can be seen just by waiting a while; neither the Refresh nor the token
  // without a profile may open a connection.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_FALSE(rt().rpc_active);

  sign_in();
  ASSERT_TRUE(peer.wait_until([](const auto& f) { return with_cmd(f, "SET_ACTIVITY").size() == 1; }));
  // The client can see the frame before the worker has stored what it sent, so the status is
  // waited for separately.
  ASSERT_TRUE(eventually([&] { return rt().rpc_details.has_value(); }));
  const auto frames = peer.received();
  // The exact count also proves that nothing was sent twice: handshake, authentication, friends,
  // activity, in that order.
  ASSERT_EQ(frames.size(), 4u);
  // The clock has not moved since the start, so one second value fits the three nonces and the
  // start of the activity.
  const auto s = wall_seconds();
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].body, (json{{"client_id", "1234567890"}, {"v", 1}}));
  EXPECT_EQ(frames[1].body, (json{{"args", {{"access_token", "tok-secret"}}},
                                  {"cmd", "AUTHENTICATE"},
                                  {"nonce", "orvex-auth-" + std::to_string(s)}}));
  EXPECT_EQ(frames[2].body,
            (json{{"args", json::object()}, {"cmd", "GET_RELATIONSHIPS"}, {"nonce", "orvex-rel-" + std::to_string(s)}}));
  EXPECT_EQ(frames[3].body, (json{{"args",
                                   {{"activity",
                                     {{"details", "In Orvex Clip Studio"},
                                      {"state", "Browsing Clips"},
                                      {"timestamps", {{"start", s}}}}},
                                    {"pid", ::getpid()}}},
                                  {"cmd", "SET_ACTIVITY"},
                                  {"nonce", "orvex-act-" + std::to_string(s)}}));
  const auto status = rt();
  EXPECT_TRUE(status.rpc_active);
  EXPECT_EQ(status.connected_user->global_name, "Nelly");
  ASSERT_EQ(status.friends.size(), 1u);
  EXPECT_EQ(status.friends[0].game_name, "Apex");
  EXPECT_EQ(status.rpc_started_at, s);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(build_discord_status(*manager, "")["pipe_detected"], true);
}

// A close frame, opcode 2, has its message at the top; an error event has it under data. A message
// at the top wins even when it is unusable: with the number 5 there, "ignored" is not looked at
// and the fixed text is used.
TEST_F(Worker, RejectedHandshakeLeavesTheClientsText) {
  struct Case {
    std::uint32_t opcode;
    json reply;
    std::string error;
  } cases[] = {
      {2, {{"code", 4000}, {"message", "Invalid Client ID"}}, "Invalid Client ID"},
      {1, {{"evt", "ERROR"}, {"data", {{"code", 4000}, {"message", "Bad client"}}}}, "Bad client"},
      {2, json::object(), "Discord rejected Client ID handshake"},
      {1, {{"evt", "ERROR"}, {"message", 5}, {"data", {{"message", "ignored"}}}}, "Discord rejected Client ID handshake"},
  };
  for (const auto& c : cases) {
    FakeDiscord peer(folder.path, 0, [&](const PeerFrame&) { return std::vector{PeerReply::frame(c.opcode, c.reply)}; });
    // Each round gets a new manager, so an error found below cannot be left over from the round
    // before.
    start();
    sign_in();
    ASSERT_TRUE(eventually([&] { return rt().last_error.has_value(); })) << c.error;
    EXPECT_EQ(rt().last_error, c.error);
    EXPECT_FALSE(rt().rpc_active);
    // The one frame is the handshake itself.
    EXPECT_EQ(peer.received().size(), 1u) << "no token after a rejected handshake";
  }
}

TEST_F(Worker, RefusedTokenIsReportedAndTheLinkStaysWithoutFriends) {
  auto script = test::discord_client_script(kUser, json::array({friend_playing("7", "Apex")}));
  FakeDiscord peer(folder.path, 0, [&](const PeerFrame& f) {
    // Just the answer to AUTHENTICATE is replaced; the other requests get the usual replies, so
    // what differs below comes from the refusal alone.
    if (f.cmd() == "AUTHENTICATE")
      return std::vector{PeerReply::frame(1, {{"evt", "ERROR"}, {"data", {{"code", 4009}, {"message", "Invalid token"}}}})};
    return script(f);
  });
  start();
  sign_in();
  // Publishing an activity does not depend on the token, so it goes on after the refusal. Friends
  // do depend on it, so they are not even asked for.
  ASSERT_TRUE(peer.wait_until([](const auto& f) { return with_cmd(f, "SET_ACTIVITY").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return rt().rpc_details.has_value(); }));
  EXPECT_TRUE(rt().rpc_active);
  EXPECT_TRUE(rt().friends.empty());
  EXPECT_EQ(rt().last_error, "Discord refused the access token: Invalid token");
  EXPECT_TRUE(with_cmd(peer.received(), "GET_RELATIONSHIPS").empty());
}

TEST_F(Worker, ActivityChangesAreThrottledClearedAndCarryTheConnectionTime) {
  options.queue_wait = 50ms;  // passes run often; only the test's clock lets time pass
  FakeDiscord peer(folder.path, 0, test::discord_client_script(kUser, json::array()));
  start();
  sign_in();
  ASSERT_TRUE(published());
  // This is taken before the clock moves, because later activities must still carry the time of
  // the connection and not that of the change.
  const auto connected_at = wall_seconds();

  clock->advance(1s);
  set_presence_mode(*manager, "editing", "Cut");
  std::this_thread::sleep_for(300ms);  // several passes, all within 2 s of the last publication
  EXPECT_EQ(with_cmd(peer.received(), "SET_ACTIVITY").size(), 1u);
  // Now exactly 2 s have passed since the first publication, and the change that was held back
  // goes out without another call.
  clock->advance(1s);
  ASSERT_TRUE(peer.wait_until([](const auto& f) { return with_cmd(f, "SET_ACTIVITY").size() == 2; }));
  EXPECT_EQ(with_cmd(peer.received(), "SET_ACTIVITY")[1].body["args"]["activity"],
            (json{{"details", "Editing • Cut"}, {"state", "Orvex Studio Editor"}, {"timestamps", {{"start", connected_at}}}}));
  EXPECT_TRUE(eventually([&] { return rt().rpc_details == "Editing • Cut"; }));
  EXPECT_EQ(rt().rpc_started_at, connected_at);

  // Idle hidden: the activity is cleared.
  auto config = test::signed_in_config();
  config.rpc_show_idle = false;
  apply_discord_config(*manager, config);
  set_presence_mode(*manager, "idle", std::nullopt);
  // The second publication set the throttle again, so another 2 s are needed before the clearing
  // can be sent.
  clock->advance(2s);
  ASSERT_TRUE(peer.wait_until([](const auto& f) { return with_cmd(f, "SET_ACTIVITY").size() == 3; }));
  EXPECT_EQ(with_cmd(peer.received(), "SET_ACTIVITY")[2].body["args"],
            (json{{"activity", nullptr}, {"pid", ::getpid()}}));
  // Clearing empties the text and the start time, but the connection stays up, so rpc_active
  // remains true.
  EXPECT_TRUE(eventually([&] { return !rt().rpc_details && !rt().rpc_started_at && rt().rpc_active; }));
}

TEST_F(Worker, FriendsAreReReadEveryTwentyFiveSeconds) {
  options.queue_wait = 50ms;
  FakeDiscord peer(folder.path, 0, test::discord_client_script(kUser, json::array({friend_playing("1", "Apex")})));
  start();
  sign_in();
  ASSERT_TRUE(connected());
  peer.set_script(test::discord_client_script(kUser, json::array({friend_playing("2", "Dota")})));
  // At 24 s the list is not yet due; one more second completes the 25 and brings the new friend.
  clock->advance(24s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(with_cmd(peer.received(), "GET_RELATIONSHIPS").size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return rt().friends.size() == 1 && rt().friends[0].user_id == "2"; }));
  EXPECT_EQ(with_cmd(peer.received(), "GET_RELATIONSHIPS").size(), 2u);

  // A reply that announces too large a body is never read as the next header: the
  // connection is dropped and made afresh.
  const auto good = test::discord_client_script(kUser, json::array());
  peer.set_script([&](const PeerFrame& f) {
    if (f.cmd() != "GET_RELATIONSHIPS") return good(f);
    // The last four bytes are a little-endian length: 0x00500000 is 5'242'880, above the limit of
    // 4 MB. The explicit 8 keeps the zero bytes, which would otherwise end the string. The valid
    // frame behind the header would tempt a reader that merely skipped the bad one.
    return std::vector{PeerReply::bytes(std::string("\x01\x00\x00\x00\x00\x00\x50\x00", 8) + test::frame_bytes(1, "{}"))};
  });
  clock->advance(25s);
  // More than two connections are possible, since a new one gets the same bad answer until the
  // script is changed back.
  ASSERT_TRUE(eventually([&] { return peer.connections() >= 2; }));
  peer.set_script(good);
  EXPECT_TRUE(connected());
}

TEST_F(Worker, ClientThatQuitsIsReportedAndFoundAgainWhenItReturns) {
  options.queue_wait = 50ms;
  // The pointer lets the test end the client midway and put another on the same socket.
  auto peer = std::make_unique<FakeDiscord>(folder.path, 0, test::discord_client_script(kUser, json::array()));
  start();
  sign_in();
  ASSERT_TRUE(published());
  peer.reset();  // the client quits
  // A vanished client is noticed when the worker next talks to it. The new mode gives it something
  // to send, and 3 s take it past the throttle.
  set_presence_mode(*manager, "editing", std::nullopt);
  clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return !rt().rpc_active; }));
  // Just the prefix is fixed; the rest depends on how the connection broke.
  EXPECT_TRUE(rt().last_error.value_or("").starts_with("Discord IPC disconnected: ")) << rt().last_error.value_or("");
  EXPECT_EQ(build_discord_status(*manager, "")["pipe_detected"], false);

  peer = std::make_unique<FakeDiscord>(folder.path, 0, test::discord_client_script(kUser, json::array()));
  // No command is sent and the clock stands still: the worker's own passes find the client again,
  // and success clears the error.
  ASSERT_TRUE(connected());
  EXPECT_EQ(rt().last_error, std::nullopt);
}

TEST_F(Worker, NoClientLeavesTheErrorAsItWas) {
  start();
  sign_in();
  manager->send(DiscordWorkerCommand::Reconnect);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rt().rpc_active);
  // A client that is not there is an ordinary state and leaves no error, even after an explicit
  // Reconnect.
  EXPECT_EQ(rt().last_error, std::nullopt);
}

TEST_F(Worker, SilentClientCannotHoldTheWorker) {
  FakeDiscord peer(folder.path, 0, [](const PeerFrame&) { return std::vector<PeerReply>{}; });
  start();
  sign_in();
  // This is queued while the worker waits for a handshake reply that does not come, so it is
  // served after that wait has ended.
  manager->send(DiscordWorkerCommand::Reset);
  // The wait for a reply runs in real time, not on the manual clock, hence the longer limit. On
  // Linux a receive that times out fails with EAGAIN, number 11, whose text is expected below.
  ASSERT_TRUE(eventually([&] { return rt().last_error.has_value(); }, 20s));
  EXPECT_EQ(rt().last_error, "Resource temporarily unavailable (os error 11)");
  // The Reset queued behind the stuck handshake is served: the client is asked nothing more.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rt().rpc_active);
  EXPECT_EQ(peer.received().size(), 1u);
}

TEST_F(Worker, ListenerOfAnotherUserNeverSeesTheToken) {
  // The scripted client runs in this process under its own user id, so expecting the next id makes
  // it look like somebody else's.
  options.peer_uid = ::getuid() + 1;
  FakeDiscord peer(folder.path, 0, test::discord_client_script(kUser, json::array()));
  start();
  sign_in();
  ASSERT_TRUE(eventually([&] { return rt().last_error.has_value(); }));
  EXPECT_EQ(rt().last_error, "Discord Desktop is not running locally");
  // The owner is checked before anything is written: not even the handshake arrives, and the error
  // reads as if no client were running.
  EXPECT_TRUE(peer.received().empty());
}

// The first length is 0x00400001, or 4'194'305, one byte above the limit. The second body fails at
// column 2, where "no" departs from "null". The third is cut to 12 bytes: 8 of header and 4 of the
// 15 it announces.
TEST_F(Worker, MalformedHandshakeRepliesDropTheConnection) {
  struct Case {
    PeerReply reply;
    std::string error;
  } cases[] = {
      {PeerReply::bytes(std::string("\x01\x00\x00\x00\x01\x00\x40\x00", 8)), "Discord IPC frame exceeded 4 MB"},
      {PeerReply::bytes(test::frame_bytes(1, "not json")), " at line 1 column 2"},
      {PeerReply::bytes(test::frame_bytes(1, "{\"evt\":\"READY\"}").substr(0, 12)), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // Hanging up ends the short body at once; otherwise the worker would wait for the missing
    // bytes until its timeout.
    FakeDiscord peer(folder.path, 0, [&](const PeerFrame&) { return std::vector{c.reply, PeerReply::hang_up()}; });
    start();
    sign_in();
    ASSERT_TRUE(eventually([&] { return rt().last_error.has_value(); })) << c.error;
    // The JSON error has the parser's own words before the position, so just the end is compared.
    EXPECT_TRUE(rt().last_error->ends_with(c.error)) << *rt().last_error;
    EXPECT_FALSE(rt().rpc_active);
  }
  // The worker lives on: a well-behaved client is connected next.
  FakeDiscord good(folder.path, 0, test::discord_client_script(kUser, json::array()));
  manager->send(DiscordWorkerCommand::Refresh);
  EXPECT_TRUE(connected());
}

}  // namespace
}  // namespace orvex::discord
