// Both sign-in servers against real curl (and raw sockets for split and junk requests):
// the happy paths, state checks, foreign hosts and origins, malformed and oversized
// requests, time-outs, connections read side by side, the port kept after an error; and the
// profile fetch, whose token never shows on a command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>

#include "discord/discord_rig.hpp"
#include "discord/link.hpp"
#include "discord/token_store.hpp"
#include "signin/browser_page.hpp"
#include "signin/signin_rig.hpp"
#include "support/eventually.hpp"
#include "support/loopback_acceptor.hpp"

namespace orvex::signin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::curl;

// Runs the sign-in servers on a background thread while the test thread plays the browser. A
// fixture's start launches the sign-in, waits for the address handed to the recording opener and
// takes the state and the port out of it. The test then posts to /complete, or writes raw bytes,
// and reads the outcome from the future, which gives it once per start. The Discord half adds a
// canned API server and looks at what the manager has stored. Options are read by the background
// thread, so a test sets them before start.
std::vector<std::string> json_post(const json& body, std::string type = "application/json") {
  return {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", body.dump()};
}

struct Hosted : ::testing::Test {
  test::TempDir pages{"orvex-pages"};
  test::BrowserRecorder browser;
  // This initialiser reads pages and browser, so both must stay declared above it.
  HostedLoginOptions options = [this] {
    HostedLoginOptions o;
    // Zero asks the system for any free port. The tests of this fixture that start a sign-in
    // replace it through start_on_own_port.
    o.port = 0;
    o.wait = 120s;  // ends with the completion; a loaded machine's dozen curl calls took over 20 s
    o.request_timeout = 1s;
    o.open_browser = browser.opener();
    o.page_folder = pages.path;
    return o;
  }();
  // Declared after the options and folders, so destroyed before them: a future from std::async
  // waits for its task, which therefore never outlives what it uses. A test that leaves its
  // sign-in unanswered is held here until the deadline.
  std::future<std::expected<std::string, std::string>> result;
  std::uint16_t port = 0;
  std::string state;

  void start(std::string auth_url = "https://project.example/auth/v1/authorize?provider=discord") {
    // auth_url is captured by value, because start returns while the task is still running.
    result = std::async(std::launch::async, [this, auth_url] { return run_hosted_login(auth_url, options); });
    const auto url = browser.wait();
    state = test::url_param(url, "state");
    port = test::url_port(url);
    // A failed ASSERT leaves start only; the calling test goes on, with the failure recorded.
    ASSERT_EQ(state.size(), 64u) << url;
  }
  // A wait of zero only asks: a time-out means that the task has not returned yet.
  bool still_waiting() { return result.wait_for(0ms) == std::future_status::timeout; }
  // The page's address returns to the server's port, as the real one returns to 28492.
  void start_on_own_port() {
    // The port is picked before the address is written, as the same number has to stand in the
    // options and, percent-encoded, in redirect_to.
    options.port = test::free_port();
    start("https://project.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
          std::to_string(options.port) + "%2Fcallback");
  }
};

TEST_F(Hosted, HandsBackTheRedirectTextForTheRightStateOnly) {
  start_on_own_port();
  ASSERT_NE(port, 0);
  // curl, like a browser, does not send the part after the #, so the server sees a plain
  // /callback. That is why the redirect text comes back in a separate post to /complete.
  const auto page = curl(port, "/callback#access_token=a");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Completing Orvex Sign-In"), std::string::npos);

  // Each request breaks one rule and must leave the sign-in waiting. A state that is missing,
  // wrong or not a text gets 403, and so does a body that is no JSON. The plain text type, the
  // foreign Origin and the foreign Host are refused although their state is right, so the state
  // alone does not let a request in.
  struct Refusal {
    std::vector<std::string> args;
    int status;
  } refusals[] = {
      {json_post({{"result", "access_token=x"}}), 403},
      {json_post({{"state", (state[0] == '0' ? "1" : "0") + state.substr(1)}, {"result", "x"}}), 403},  // one character off
      {json_post({{"state", 5}}), 403},
      {{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "not json"}, 403},
      {json_post({{"state", state}}, "text/plain"), 415},
      {[&] {
         auto a = json_post({{"state", state}});
         a.insert(a.end(), {"-H", "Origin: https://evil.example"});
         return a;
       }(),
       403},
      {[&] {
         // curl sends this Host in place of its own, though it still connects to 127.0.0.1.
         auto a = json_post({{"state", state}});
         a.insert(a.end(), {"-H", "Host: evil.example:80"});
         return a;
       }(),
       421},
      {{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", std::string(9000, ' ')}, 400},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(curl(port, "/complete", r.args).status, r.status) << r.args.back();
    EXPECT_TRUE(still_waiting());
  }
  auto good = json_post({{"state", state}, {"result", "access_token=a%20b&refresh_token=r"}});
  // The server's own origin passes, so the header is compared and not just refused when present.
  good.insert(good.end(), {"-H", "Origin: http://127.0.0.1:" + std::to_string(port)});
  const auto done = curl(port, "/complete", good);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "OK");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The text comes back as it was posted: a%20b is not decoded on the way.
  EXPECT_EQ(result.get(), "access_token=a%20b&refresh_token=r");
  // A second completion finds nobody listening.
  EXPECT_EQ(curl(port, "/complete", good).curl_exit, 7);
}

TEST_F(Hosted, SplitJunkAndSilentRequestsLeaveTheServerWaiting) {
  start_on_own_port();
  const std::string body = json({{"state", state}, {"result", ""}}).dump();
  const std::string head = "POST /complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  // The length is spelled out because the fourth of the 14 bytes is a NUL, where a string built
  // from the bare literal would end.
  EXPECT_TRUE(test::raw_exchange(port, {std::string("\x16\x03\x01\x00\xff junk\r\n\r\n", 14)})
                  .starts_with("HTTP/1.1 400 Bad Request"));
  // No blank line ends this head, so the server waits for more until the request time-out, one
  // second here, and answers 408.
  EXPECT_TRUE(test::raw_exchange(port, {"GET /x HTTP/1.1\r\nHost: 127.0.0.1"}).starts_with("HTTP/1.1 408"));
  // A length so large that adding the head's would wrap around.
  EXPECT_TRUE(test::raw_exchange(port, {"POST /complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nContent-Type: application/json\r\nContent-Length: "
                                        "18446744073709551600\r\n\r\n{}"})
                  .starts_with("HTTP/1.1 400 Bad Request"));
  // The length above is 16 short of 2^64, so adding a head of 16 bytes or more would wrap round to
  // a small number. None of the three bad requests has ended the sign-in.
  EXPECT_TRUE(still_waiting());
  // Head and body in separate writes: read whole, and the completion counts.
  EXPECT_TRUE(test::raw_exchange(port, {head, body}).starts_with("HTTP/1.1 200 OK"));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // An empty result is a valid one here, unlike an empty Discord token, which ends that sign-in
  // with an error.
  EXPECT_EQ(result.get(), "");
}

TEST_F(Hosted, EndsAtTheDeadlineAndRefusesABusyPort) {
  // A port another program listens on, for as long as the sign-in tries it (a sign-in
  // waiting out a short deadline could let it go first on a busy machine).
  test::LoopbackAcceptor holder([](int peer) { ::close(peer); });
  ASSERT_TRUE(holder.listening());
  // A copy, so that the fixture's own options keep port 0 and the recording opener for the second
  // half.
  auto busy_options = options;
  busy_options.port = holder.port();
  // Reports success without opening anything, so the error can only come from the port.
  busy_options.open_browser = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  // Called on the test thread, since it has to fail at once; the copy's deadline is still 120
  // seconds.
  const auto busy = run_hosted_login("https://x.example/", busy_options);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("Failed binding local OAuth callback port " + std::to_string(holder.port()) +
                                       ": Address already in use"))
      << busy.error();

  options.wait = 300ms;
  start_on_own_port();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::unexpected(std::string("Sign-in timed out in browser.")));
}

TEST(HostedState, RidesInTheRedirectBackToUsOrAsItsOwnParameter) {
  // The redirect leads back to our own port, so the state goes inside it. As it is part of a query
  // value there, ?state= is itself written as %3Fstate%3D.
  EXPECT_EQ(with_state("https://p.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback",
                       "abc", 28492),
            "https://p.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback%3Fstate%3Dabc");
  // This redirect already has a query, so the state joins it with %26, an encoded &. The provider
  // parameter that follows stays in its place.
  EXPECT_EQ(with_state("https://p.example/a?redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcb%3Fx%3D1&provider=d", "s", 28492),
            "https://p.example/a?redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcb%3Fx%3D1%26state%3Ds&provider=d");
  // A redirect to a foreign host does not get the state; it becomes a parameter of the outer
  // address, behind a plain &.
  EXPECT_EQ(with_state("https://p.example/a?redirect_to=https%3A%2F%2Fevil.example%2F", "s", 28492),
            "https://p.example/a?redirect_to=https%3A%2F%2Fevil.example%2F&state=s");
  // With no query yet, a ? starts one, and it has to stand before the fragment.
  EXPECT_EQ(with_state("https://p.example/a#frag", "s", 1), "https://p.example/a?state=s#frag");
}

struct DiscordLogin : ::testing::Test {
  test::TempDir folder{"orvex-discord"};
  test::TempDir pages{"orvex-pages"};
  test::QueueRig rig{test::link_options(folder.path)};
  test::BrowserRecorder browser;
  // The a_ at the start of the avatar marks an animated picture, hence the .gif address expected
  // below.
  test::CannedServer api{"200 OK", R"({"id":"4194304","username":"nelly","global_name":"Nelly","avatar":"a_ff"})"};
  DiscordLoginOptions options = [this] {
    DiscordLoginOptions o;
    // The system picks the port, and start reads it back from the redirect_uri inside the address.
    o.port = 0;
    o.wait = 120s;  // ends with the completion; a loaded machine's dozen curl calls took over 20 s
    o.request_timeout = 1s;
    o.api_base = "http://127.0.0.1:" + std::to_string(api.port());
    o.settle = 0ms;
    o.open_browser = browser.opener();
    o.page_folder = pages.path;
    return o;
  }();
  // Declared after rig, api and options, so its destructor waits for the sign-in while these still
  // exist.
  std::future<std::expected<nlohmann::ordered_json, std::string>> result;
  std::uint16_t port = 0;
  std::string state, url;

  void start() {
    result = std::async(std::launch::async, [this] { return run_discord_login(*rig.manager, options); });
    url = browser.wait();
    state = test::url_param(url, "state");
    port = test::url_port(url);
    ASSERT_EQ(state.size(), 64u) << url;
  }
  // get empties the future, so this can be called once per start. If the 20 seconds run out, the
  // failure is recorded and get still blocks until the sign-in ends.
  std::expected<nlohmann::ordered_json, std::string> outcome() {
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
    return result.get();
  }
};

TEST_F(DiscordLogin, StoresTokenAndProfileFetchedWithoutTheTokenOnAnyCommandLine) {
  start();
  EXPECT_TRUE(url.starts_with("https://discord.com/oauth2/authorize?client_id=1234567890&response_type=token"
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  EXPECT_EQ(curl(port, "/favicon.ico").status, 404);
  const auto page = curl(port, "/callback");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Finishing Discord sign-in"), std::string::npos);
  // This post carries no state. The token stored at the end shows that nothing of it was kept.
  EXPECT_EQ(curl(port, "/complete", json_post({{"access_token", "stolen"}, {"error", ""}})).status, 403);
  // The spaces round the token are trimmed before it is used: the settings, the token file and the
  // API request below all have the bare tok-123.
  const auto done = curl(port, "/complete", json_post({{"access_token", " tok-123 "}, {"error", ""}, {"state", state}}));
  EXPECT_EQ(done.body, R"({"ok":true})");
  const auto status = outcome();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["oauth_connected"], true);
  EXPECT_EQ((*status)["connected_user"], "Nelly");
  const auto config = rig.manager->config->get();
  EXPECT_EQ(config.access_token, "tok-123");
  EXPECT_EQ(config.oauth_user->avatar_url, "https://cdn.discordapp.com/avatars/4194304/a_ff.gif?size=128");
  EXPECT_EQ(discord::read_stored_token(rig.manager->options.token_file), "tok-123");
  EXPECT_FALSE(rig.manager->login_pending);
  EXPECT_EQ(rig.sent().back(), discord::DiscordWorkerCommand::Reconnect);

  const auto requests = api.requests();
  // Just one request: the refused completion must not have led to a profile fetch.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /api/v10/users/@me\n"), std::string::npos);
  EXPECT_NE(requests[0].find("authorization: Bearer tok-123\n"), std::string::npos);
  const auto lines = api.curl_command_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Shows that the recorded line really is the curl call; without this, an empty line would pass
  // the check for the token.
  EXPECT_NE(lines[0].find("/usr/bin/curl"), std::string::npos);
  EXPECT_EQ(lines[0].find("tok-123"), std::string::npos) << lines[0];
}

TEST_F(DiscordLogin, EndsOnCancelErrorOrMissingTokenAndRefusesASecondWindow) {
  // act ends a started sign-in in one way, and error is what it must then return. The fixture is
  // passed in because each round has a new state and may have a new port.
  struct Case {
    std::function<void(DiscordLogin&)> act;
    std::string error;
  } cases[] = {
      {[](DiscordLogin& t) {
         // The wrong state is tried first and must not cancel anything; the same request with the
         // right state does.
         EXPECT_EQ(curl(t.port, "/callback?error=access_denied&state=wrong").status, 403);
         const auto page = curl(t.port, "/callback?error=access_denied&state=" + t.state);
         EXPECT_NE(page.body.find("Authorization Cancelled"), std::string::npos);
       },
       "Discord authorization was cancelled."},
      {[](DiscordLogin& t) {
         // The error text comes back trimmed, with its tags left as they are.
         curl(t.port, "/complete", json_post({{"access_token", "x"}, {"error", " <b>denied</b> "}, {"state", t.state}}));
       },
       "Discord login error: <b>denied</b>"},
      {[](DiscordLogin& t) {
         // The post is still answered as a success; the missing token shows only in the sign-in's
         // own result.
         EXPECT_EQ(curl(t.port, "/complete", json_post({{"access_token", ""}, {"error", ""}, {"state", t.state}})).body,
                   R"({"ok":true})");
       },
       "No access token returned by Discord."},
  };
  for (const auto& c : cases) {
    // Forgets the last round's address, so that start waits for the new one.
    browser = {};
    start();
    // The first sign-in is surely waiting by now, as start has its address. The second is refused
    // at once, so it can run on this thread.
    const auto second = run_discord_login(*rig.manager, options);
    EXPECT_EQ(second, std::unexpected(std::string("A Discord login window is already waiting for authorization.")));
    c.act(*this);
    EXPECT_EQ(outcome(), std::unexpected(c.error));
    EXPECT_FALSE(rig.manager->config->get().oauth_user);
  }
}

TEST_F(DiscordLogin, TheBrowserIsHandedAPrivatePageThatGoesWhenTheSignInEnds) {
  start();
  namespace fs = std::filesystem;
  const fs::path page = browser.page;
  EXPECT_EQ(page.parent_path(), pages.path);
  EXPECT_EQ(page.extension(), ".html");
  // Read and write for the owner and nothing for anyone else, as the page leads to an address that
  // carries the state.
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The page's path is what the launcher gets on its command line, so the state must not be part
  // of it.
  EXPECT_EQ(page.string().find(state), std::string::npos);
  curl(port, "/complete", json_post({{"access_token", "tok"}, {"error", ""}, {"state", state}}));
  EXPECT_TRUE(outcome());
  EXPECT_FALSE(fs::exists(page));
}

// The process may end while a sign-in still waits for the browser: its page carries the
// process id in its name and goes at exit, before the sign-in itself has ended.
TEST_F(DiscordLogin, APageOfASignInStillWaitingGoesWhenTheProcessEnds) {
  start();
  namespace fs = std::filesystem;
  const fs::path page = browser.page;
  EXPECT_TRUE(page.filename().string().starts_with("signin-" + std::to_string(::getpid()) + "-")) << page;
  ASSERT_TRUE(fs::exists(page));
  // Called directly in place of a real exit, while the sign-in is still waiting.
  remove_open_pages();
  EXPECT_FALSE(fs::exists(page));
  // Taking the page away does not end the sign-in: a completion that comes afterwards still
  // counts.
  curl(port, "/complete", json_post({{"access_token", "tok"}, {"error", ""}, {"state", state}}));
  EXPECT_TRUE(outcome());
}

// No browser could be opened: without a taker of the address the failure ends the sign-in at
// once; with one, it is handed the address (and why) at once and the sign-in waits for it.
TEST_F(DiscordLogin, ABrowserThatCannotBeOpenedEndsTheSignInOrHandsOverItsAddress) {
  options.open_browser = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Failed to open browser URL (ShellExecuteW code 31)"));
  };
  // No address_by_hand is set yet, so this returns at once and can run on the test thread.
  EXPECT_EQ(run_discord_login(*rig.manager, options),
            std::unexpected(std::string("Failed to open browser URL (ShellExecuteW code 31)")));
  // The address is handed over on the sign-in's thread, and the promise carries it to this one. It
  // can be set only once, so a second call would throw.
  std::promise<std::pair<std::string, std::string>> handed;
  options.address_by_hand = [&handed](const std::string& address, const std::string& why) {
    handed.set_value({address, why});
  };
  // start is no use here: it waits for the recording browser, which the failing opener has
  // replaced.
  result = std::async(std::launch::async, [this] { return run_discord_login(*rig.manager, options); });
  auto given = handed.get_future();
  ASSERT_EQ(given.wait_for(20s), std::future_status::ready);
  const auto [address, why] = given.get();
  EXPECT_EQ(why, "Failed to open browser URL (ShellExecuteW code 31)");
  EXPECT_TRUE(address.starts_with("https://discord.com/oauth2/authorize?client_id=1234567890")) << address;
  state = test::url_param(address, "state");
  port = test::url_port(address);
  curl(port, "/complete", json_post({{"access_token", "tok-by-hand"}, {"error", ""}, {"state", state}}));
  EXPECT_TRUE(outcome());
  EXPECT_EQ(rig.manager->config->get().access_token, "tok-by-hand");
}

TEST_F(DiscordLogin, AnErrorKeepsThePortUntilTheDeadlineAnsweringTheCancelPage) {
  // A fixed port, since the second sign-in below has to ask for the very same one.
  options.port = test::free_port();
  start();
  ASSERT_EQ(port, options.port);
  curl(port, "/complete", json_post({{"access_token", ""}, {"error", "denied"}, {"state", state}}));
  EXPECT_EQ(outcome(), std::unexpected(std::string("Discord login error: denied")));
  // Nobody else can listen there now; the browser, if it still comes, hears it was cancelled.
  EXPECT_FALSE(bind_loopback(port));
  const auto page = curl(port, "/callback");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Authorization Cancelled"), std::string::npos);
  // Even the right state comes too late: the kept port only answers, and the account stays
  // unlinked.
  const auto late = curl(port, "/complete", json_post({{"access_token", "late"}, {"error", ""}, {"state", state}}));
  EXPECT_NE(late.body.find("Authorization Cancelled"), std::string::npos);
  EXPECT_FALSE(rig.manager->config->get().oauth_user);

  // A new sign-in takes the port over.
  browser = {};
  start();
  // The port was given up for the new sign-in well before the first one's deadline of 120 seconds.
  ASSERT_EQ(port, options.port);
  EXPECT_EQ(curl(port, "/complete", json_post({{"access_token", "tok"}, {"error", ""}, {"state", state}})).body,
            R"({"ok":true})");
  EXPECT_TRUE(outcome());
}

TEST_F(DiscordLogin, APortKeptAfterACancelIsFreeAfterTheDeadline) {
  options.port = test::free_port();
  // Long enough for the cancel to arrive first on a loaded machine, where a curl call can
  // take over a second.
  options.wait = 5s;
  start();
  curl(port, "/callback?error=access_denied&state=" + state);
  EXPECT_EQ(outcome(), std::unexpected(std::string("Discord authorization was cancelled.")));
  // The sign-in has already returned, so only trying to bind shows when the port is let go. The 30
  // seconds leave ample room after the deadline of 5.
  EXPECT_TRUE(test::eventually([&] { return bind_loopback(port).has_value(); }, 30s));
}

TEST_F(DiscordLogin, IdleConnectionsDelayNoCompletion) {
  options.request_timeout = 60s;  // served one after another, each idle one would hold the rest a minute
  start();
  std::vector<int> idle;
  // Eight silent connections are open before the completion is sent, so a server that read them in
  // turn would reach it last.
  for (int i = 0; i < 8; ++i) idle.push_back(test::connect_idle(port));
  const auto done = curl(port, "/complete", json_post({{"access_token", "tok"}, {"error", ""}, {"state", state}}));
  // Closed only after the completion was answered; closing them earlier would free the server and
  // prove nothing.
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_TRUE(outcome());
}

TEST_F(DiscordLogin, TimesOutAndChecksTheApplicationId) {
  options.wait = 300ms;
  start();
  EXPECT_EQ(outcome(), std::unexpected(login_timeout_error()));
  // Pins the length of the message instead of its wording, so an edit that changes the length must
  // be matched here.
  EXPECT_EQ(login_timeout_error().size(), 140u);

  auto no_id = test::link_options(folder.path);
  no_id.built_in_client_id = "";
  // A rig of its own, because the fixture's manager has an application id that is accepted.
  test::QueueRig other{no_id};
  // 12ab is not blank but holds letters, and the sign-in must not take it for an id.
  other.manager->config->with([](settings::DiscordConfig& c) { c.client_id = "12ab"; });
  const auto refused = run_discord_login(*other.manager, options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Orvex's universal Discord Application ID isn't configured"));
}

TEST(DiscordProfile, ApiAnswersBecomeTheirErrors) {
  // The status is 200 in each case, so it is the body that decides. The second error stops at its
  // colon, and only the start of each message is compared, which leaves the wording after it open.
  struct Case {
    std::string status, body, error;
  } cases[] = {
      {"200 OK", R"({"message":"401: Unauthorized","code":0})", "Discord authorization rejected: 401: Unauthorized"},
      {"200 OK", "<html>", "Invalid Discord profile response: "},
      {"200 OK", R"({"username":"x"})", "Discord API returned an incomplete user profile"},
  };
  for (const auto& c : cases) {
    test::CannedServer api(c.status, c.body);
    DiscordLoginOptions options;
    options.api_base = "http://127.0.0.1:" + std::to_string(api.port());
    const auto profile = fetch_discord_profile("tok", options);
    ASSERT_FALSE(profile) << c.body;
    EXPECT_TRUE(profile.error().starts_with(c.error)) << profile.error();
  }
  DiscordLoginOptions unreachable;
  // Nobody listens on a port just found free, so curl runs and fails with its code 7, connection
  // failed.
  unreachable.api_base = "http://127.0.0.1:" + std::to_string(test::free_port());
  EXPECT_TRUE(fetch_discord_profile("tok", unreachable).error().starts_with("Discord API request failed: curl: (7)"));
  DiscordLoginOptions missing;
  // Here curl cannot even be started, which has a different message from a curl that ran and
  // failed.
  missing.curl = "/nonexistent/curl";
  EXPECT_TRUE(fetch_discord_profile("tok", missing).error().starts_with("Failed to reach Discord API: "));
}

}  // namespace
}  // namespace orvex::signin
