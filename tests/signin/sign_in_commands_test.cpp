// The hosted-project sign-in through the command table, on its real port, with curl as
// the browser that comes back.
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatcher.hpp"
#include "discord/discord_rig.hpp"
#include "platform/sim/shell_sim.hpp"
#include "signin/signin_rig.hpp"
#include "support/app_rig.hpp"

namespace orvex::app {
namespace {

using nlohmann::json;

struct SignInCommands : test::AppFixture {
  void SetUp() override {
    make_app();
    app->on_invoke(dispatch_command);
    ASSERT_TRUE(app->start());
  }
  // Waits (bounded) for the next address handed to the shell after `before` were.
  static std::string next_opened(std::size_t before) {
    for (int i = 0; i < 1000; ++i) {
      const auto opened = platform::sim::shell_opened();
      if (opened.size() > before) return opened.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST_F(SignInCommands, DiscordSignInAnswersTheStatusOfTheLinkedAccount) {
  test::TempDir folder{"orvex-discord"};
  test::CannedServer api("200 OK", R"({"id":"80351110224678912","username":"nelly"})");
  ::setenv("ORVEX_DISCORD_API_BASE", ("http://127.0.0.1:" + std::to_string(api.port())).c_str(), 1);
  auto manager = discord::spawn_discord_manager(test::link_options(folder.path));
  app->manage(manager);
  const auto before = platform::sim::shell_opened().size();
  std::thread browser([&] {
    const auto state = test::url_param(next_opened(before), "state");
    test::curl(28491, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"access_token", "tok"}, {"error", ""}, {"state", state}}).dump()});
  });
  const auto answer = call("login_with_discord");
  browser.join();
  EXPECT_EQ(value_of(answer)["connected_user"], "nelly");
  EXPECT_EQ(value_of(answer)["oauth_connected"], true);
  EXPECT_EQ(manager->config->get().access_token, "tok");
}

TEST_F(SignInCommands, HostedSignInAnswersTheRedirectText) {
  const std::string auth =
      "https://project.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback";
  const auto before = platform::sim::shell_opened().size();
  std::thread browser([&] {
    const auto state = test::url_param(next_opened(before), "state");
    test::curl(28492, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"state", "wrong"}, {"result", "x"}}).dump()});
    test::curl(28492, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"state", state}, {"result", "access_token=t&refresh_token=r"}}).dump()});
  });
  const auto answer = call("start_supabase_oauth_loopback", {{"authUrl", auth}});
  browser.join();
  EXPECT_EQ(value_of(answer), "access_token=t&refresh_token=r");
  EXPECT_EQ(error_of(call("start_supabase_oauth_loopback", {{"authUrl", "ftp://x"}})), "Unsupported URL scheme");
}

}  // namespace
}  // namespace orvex::app
