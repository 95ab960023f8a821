// The updater's rows in the application's command table: the settings they read and the
// hand-over to the main window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "updater/update_fixture.hpp"

namespace orvex::updater {
namespace {

// Runs the updater's commands through app::dispatch_command instead of calling them directly, so
// the tests also cover their entries in the table.
struct UpdaterCommands : test::UpdateFixture {
  // An application with `windows`, answering through the real dispatcher.
  void start_with(std::vector<framework::WindowConfig> windows) {
    framework::Context context;
    context.config.windows = std::move(windows);
    make_app(std::move(context));
    app->on_invoke(app::dispatch_command);
    ASSERT_TRUE(app->start());
    loop.run_until_idle();
  }
  // Keeps the calls in the order the host received them. The label must be the last word of the
  // entry, and the space before it stops a label that merely ends the same way from matching.
  std::vector<std::string> calls_on(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& c : host.calls)
      if (c.ends_with(" " + label)) out.push_back(c);
    return out;
  }
};

// The two variables are set before the application starts and cleared right after the answer,
// ahead of the first check below that can leave the test early, so they do not leak into later
// tests.
TEST_F(UpdaterCommands, TheCheckAsksTheConfiguredHostTrustingTheConfiguredAuthorities) {
  // The offered version equals the running one, so the flow ends after the manifest and the server
  // sees exactly one request.
  server.route("/updates/latest.json", {.body = R"({"version":"0.2.1"})"});
  ::setenv("ORVEX_UPDATE_HOST", server.host().c_str(), 1);
  ::setenv("ORVEX_UPDATE_CA_FILE", test::test_certificates().ca.c_str(), 1);
  start_with({});
  const auto answer = call("updater_check_and_run", nlohmann::json::object(), "updater");
  ::unsetenv("ORVEX_UPDATE_HOST");
  ::unsetenv("ORVEX_UPDATE_CA_FILE");
  EXPECT_EQ(framework::json_text(answer),
            R"({"updated":false,"current_version":"0.2.1","latest_version":"0.2.1","status":"up_to_date"})");
  // front() on an empty list is undefined, hence the stop here if no event came.
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().front()["detail"], "v0.2.1 • " + server.host());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("User-Agent: OrvexUpdater/0.2.1\r\n"), std::string::npos);
}

// Main starts hidden and is then minimized, so the hand-over has to both show and unminimize it
// before giving it the focus.
TEST_F(UpdaterCommands, TheHandOverShowsMainAndDestroysTheSplash) {
  auto main = app::main_window_config();
  main.visible = false;
  start_with({main, app::updater_window_config()});
  ASSERT_TRUE(app->get_window("main")->request(framework::request::Minimize{}));
  // Drops the calls made by the start and the minimize, leaving just those of the hand-over to
  // compare.
  host.calls.clear();
  EXPECT_EQ(framework::json_text(call("updater_finish_and_show_main", nlohmann::json::object(), "updater")), "null");
  loop.run_until_idle();
  EXPECT_EQ(calls_on("main"), (std::vector<std::string>{"show main", "unminimize main", "set_focus main"}));
  EXPECT_EQ(calls_on("updater"), (std::vector<std::string>{"destroy updater"}));
  EXPECT_TRUE(app->window_state("main")->visible);
  EXPECT_FALSE(app->get_window("updater"));
}

// The splash must go in both halves: first when showing and focusing main fail, then when there is
// no main at all. The command answers null either way, so the page sees no error.
TEST_F(UpdaterCommands, TheHandOverIgnoresFailuresAndAMissingMain) {
  auto main = app::main_window_config();
  main.visible = false;
  start_with({main, app::updater_window_config()});
  host.fail_next("show", "main");
  host.fail_next("set_focus", "main");
  EXPECT_EQ(framework::json_text(call("updater_finish_and_show_main", nlohmann::json::object(), "updater")), "null");
  loop.run_until_idle();
  EXPECT_FALSE(app->get_window("updater"));

  // Builds a second application in the same test, this time with the splash as its one window.
  start_with({app::updater_window_config()});
  EXPECT_EQ(framework::json_text(call("updater_finish_and_show_main", nlohmann::json::object(), "updater")), "null");
  loop.run_until_idle();
  EXPECT_FALSE(app->get_window("updater"));
}

}  // namespace
}  // namespace orvex::updater
