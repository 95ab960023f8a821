// The sign-ins through the command table, on their real ports, with curl as the browser
// that comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/dispatcher.hpp"
#include "discord/discord_rig.hpp"
#include "platform/sim/shell_sim.hpp"
#include "signin/signin_rig.hpp"
#include "support/app_rig.hpp"
#include "support/eventually.hpp"

namespace orvex::app {
namespace {

using nlohmann::json;

struct SignInCommands : test::AppFixture {
  void SetUp() override {
    make_app();
    app->on_invoke(dispatch_command);
    ASSERT_TRUE(app->start());
  }
  // Waits (bounded) for the next address handed to the shell after `before` were; gives up
  // once the sign-in has answered without one.
  std::string next_opened(std::size_t before) const {
    for (int i = 0; i < 1000 && !answered; ++i) {
      const auto opened = platform::sim::shell_opened();
      if (opened.size() > before) return opened.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  // The sign-in's answer, once it is in.
  framework::Answer sign_in(const std::string& command, const json& args = json::object()) {
    auto answer = call(command, args);
    answered = true;
    return answer;
  }
  // The sign-ins listen on fixed ports, which another program on the machine (another run of
  // these tests) may hold: the sign-in then answers that it could not open its port.
  static bool port_held_elsewhere(const framework::Answer& answer) {
    const auto error = error_of(answer);
    return error.starts_with("Could not open local OAuth callback port") ||
           error.starts_with("Failed binding local OAuth callback port");
  }
  std::atomic<bool> answered = false;
};

#define SKIP_WHEN_PORT_HELD(answer)                                                                \
  if (port_held_elsewhere(answer)) GTEST_SKIP() << "another process holds the port: " << error_of(answer)

TEST_F(SignInCommands, DiscordSignInAnswersTheStatusOfTheLinkedAccount) {
  test::TempDir folder{"orvex-discord"};
  test::CannedServer api("200 OK", R"({"id":"80351110224678912","username":"nelly"})");
  ::setenv("ORVEX_DISCORD_API_BASE", ("http://127.0.0.1:" + std::to_string(api.port())).c_str(), 1);
  auto manager = discord::spawn_discord_manager(test::link_options(folder.path));
  app->manage(manager);
  const auto before = platform::sim::shell_opened().size();
  std::thread browser([&] {
    const auto opened = next_opened(before);
    if (opened.empty()) return;
    const auto state = test::url_param(test::page_target(opened), "state");
    test::curl(28491, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"access_token", "tok"}, {"error", ""}, {"state", state}}).dump()});
  });
  const auto answer = sign_in("login_with_discord");
  browser.join();
  SKIP_WHEN_PORT_HELD(answer);
  EXPECT_EQ(value_of(answer)["connected_user"], "nelly");
  EXPECT_EQ(value_of(answer)["oauth_connected"], true);
  EXPECT_EQ(manager->config->get().access_token, "tok");
}

TEST_F(SignInCommands, HostedSignInAnswersTheRedirectText) {
  const std::string auth =
      "https://project.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback";
  const auto before = platform::sim::shell_opened().size();
  std::thread browser([&] {
    const auto opened = next_opened(before);
    if (opened.empty()) return;
    const auto state = test::url_param(test::page_target(opened), "state");
    test::curl(28492, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"state", "wrong"}, {"result", "x"}}).dump()});
    test::curl(28492, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"state", state}, {"result", "access_token=t&refresh_token=r"}}).dump()});
  });
  const auto answer = sign_in("start_supabase_oauth_loopback", {{"authUrl", auth}});
  browser.join();
  SKIP_WHEN_PORT_HELD(answer);
  EXPECT_EQ(value_of(answer), "access_token=t&refresh_token=r");
  EXPECT_EQ(error_of(call("start_supabase_oauth_loopback", {{"authUrl", "ftp://x"}})), "Unsupported URL scheme");
}

// Every command line of the machine's processes, NULs shown as spaces.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline");
    std::string line(std::istreambuf_iterator<char>(file), {});
    std::ranges::replace(line, '\0', ' ');
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// With the browser really launched (a stand-in xdg-open that stays until told, or until
// the test's folder is gone: it shares the test's output, which ctest reads to its end), no
// process's command line carries the sign-in's state while the sign-in waits: the
// launcher gets a page of the user's runtime folder.
TEST_F(SignInCommands, NoCommandLineCarriesTheStateWhileTheSignInWaits) {
  test::TempDir dir{"orvex-launch"};
  const auto launcher = dir.path / "xdg-open";
  std::ofstream(launcher) << "#!/bin/sh\necho \"$1\" > \"" << (dir.path / "opened").string() << "\"\n"
                          << "i=0; while [ -d \"" << dir.path.string() << "\" ] && [ ! -e \""
                          << (dir.path / "done").string()
                          << "\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string old_runtime = runtime ? runtime : "";
  ::setenv("PATH", (dir.path.string() + ":" + path).c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  const char* opener = std::getenv("ORVEX_SHELL_XDG_OPEN");
  const std::string old_opener = opener ? opener : "";
  ::setenv("ORVEX_SHELL_XDG_OPEN", "1", 1);

  const std::string auth =
      "https://project.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback";
  const auto before = platform::sim::shell_opened().size();
  std::string page, state;
  std::vector<std::string> carrying_state, carrying_page;
  std::thread browser([&] {
    page = next_opened(before);
    if (page.empty()) return;
    state = test::url_param(test::page_target(page), "state");
    if (test::eventually([&] { return std::filesystem::exists(dir.path / "opened"); })) {
      for (const auto& line : all_command_lines()) {
        if (!state.empty() && line.find(state) != std::string::npos) carrying_state.push_back(line);
        if (!page.empty() && line.find(page) != std::string::npos) carrying_page.push_back(line);
      }
    }
    std::ofstream(dir.path / "done") << "";
    test::curl(28492, "/complete",
               {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                json({{"state", state}, {"result", "r"}}).dump()});
  });
  const auto answer = sign_in("start_supabase_oauth_loopback", {{"authUrl", auth}});
  browser.join();
  ::setenv("PATH", path.c_str(), 1);
  if (runtime) ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (opener) ::setenv("ORVEX_SHELL_XDG_OPEN", old_opener.c_str(), 1);
  else ::unsetenv("ORVEX_SHELL_XDG_OPEN");
  SKIP_WHEN_PORT_HELD(answer);

  EXPECT_EQ(value_of(answer), "r");
  ASSERT_EQ(state.size(), 64u) << page;
  EXPECT_EQ(std::filesystem::path(page).parent_path(), dir.path / "orvex");
  EXPECT_FALSE(carrying_page.empty()) << "the launcher was not seen";
  EXPECT_TRUE(carrying_state.empty()) << carrying_state.front();
  EXPECT_FALSE(std::filesystem::exists(page)) << "the page outlived the sign-in";
}

}  // namespace
}  // namespace orvex::app
