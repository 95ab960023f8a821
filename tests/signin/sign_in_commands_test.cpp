// The hosted-project sign-in through the command table, on its real port, with curl as
// the browser that comes back.
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatcher.hpp"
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
};

TEST_F(SignInCommands, HostedSignInAnswersTheRedirectText) {
  const std::string auth =
      "https://project.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback";
  const auto before = platform::sim::shell_opened().size();
  std::thread browser([&] {
    std::string url;
    for (int i = 0; i < 1000 && url.empty(); ++i) {
      const auto opened = platform::sim::shell_opened();
      if (opened.size() > before) url = opened.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto state = test::url_param(url, "state");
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
