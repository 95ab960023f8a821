/*
 * Drives setup and window-event handling on a scriptable host and checks which windows exist,
 * which are visible and whether the event loop was given an exit code. Each test works on a fresh
 * rig: start() picks the launch mode, the test then changes windows, and results are read once the
 * loop is idle. Host failures are scripted by operation and window label ahead of the step that is
 * to meet them. Together the cases tie the end of the app to which window was destroyed and what
 * is still visible, not to whether windows still exist.
 */
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/app_context.hpp"
#include "support/app_rig.hpp"

namespace orvex::app {
namespace {

using framework::App;

struct LifecycleRig : test::AppRig {
  LifecycleRig() : AppRig(1) {}

  // The handlers go in before app->start(), so setup and the first window events already reach
  // them. The final run handles what is still queued, so the caller sees a settled state. It
  // returns void because ASSERT_TRUE requires that.
  void start(LaunchMode mode) {
    auto context = build_app_context();
    ASSERT_TRUE(context);
    make_app(std::move(*context));
    app->on_setup([mode](App& a) { setup_app(a, mode); });
    app->on_window_event(handle_window_event);
    ASSERT_TRUE(app->start());
    loop.run_until_idle();
  }
  bool exists(const std::string& label) { return app->get_window(label).has_value(); }
  // A label without a window gives false too, so a false result alone does not prove that a hidden
  // window exists.
  bool visible(const std::string& label) { return app->window_state(label) && app->window_state(label)->visible; }
  // The label must name an existing window, as the lookup result is used directly. Running the
  // loop afterwards lets the handler react before the exit code is read.
  void destroy(const std::string& label) {
    ASSERT_TRUE(app->get_window(label)->destroy());
    loop.run_until_idle();
  }
};

// The rig is a separate base so that LifecycleOfMain can also build it without a fixture, once per
// loop pass.
struct Lifecycle : ::testing::Test, LifecycleRig {};

TEST_F(Lifecycle, NormalShowsTheUpdateSplashOverAHiddenMain) {
  start(LaunchMode::Normal);
  EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"main", "updater"}));
  EXPECT_FALSE(visible("main"));
  const auto updater = app->window_state("updater")->config;
  EXPECT_EQ(updater.page, "updater.html");
  EXPECT_EQ(updater.width, 340);
  EXPECT_EQ(updater.height, 390);
  EXPECT_TRUE(updater.always_on_top);
  EXPECT_FALSE(updater.resizable);
  EXPECT_TRUE(visible("updater"));
}

TEST_F(Lifecycle, SetupOpensOnlyTheInstaller) {
  start(LaunchMode::Setup);
  EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"installer", "main"}));
  const auto installer = app->window_state("installer")->config;
  EXPECT_EQ(installer.title, "Install Orvex");
  EXPECT_EQ(installer.width, 476);
  EXPECT_EQ(installer.height, 596);
  EXPECT_FALSE(visible("main"));
}

TEST_F(Lifecycle, SkipUpdateShowsAndFocusesMainAtOnce) {
  start(LaunchMode::SkipUpdate);
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(app->window_state("main")->focused);
}

TEST_F(Lifecycle, AWindowThatFailsToBuildIsDroppedAndSetupGoesOn) {
  // Scripted before start(), because the splash is created during setup.
  host.fail_next("create", "updater");
  start(LaunchMode::Normal);
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"main"});
  // An empty exit code means that nobody asked the loop to end. A normal end holds the value 0, so
  // the two stay distinct.
  EXPECT_FALSE(loop.exit_code());
}

TEST_F(Lifecycle, ShowAndFocusFailuresInSkipUpdateAreDropped) {
  host.fail_next("show", "main");
  host.fail_next("set_focus", "main");
  start(LaunchMode::SkipUpdate);
  EXPECT_FALSE(visible("main"));
  EXPECT_FALSE(loop.exit_code());
}

TEST_F(Lifecycle, ClosingTheSplashBeforeMainIsShownEndsTheApp) {
  start(LaunchMode::Normal);
  destroy("updater");
  EXPECT_EQ(loop.exit_code(), 0);
}

TEST_F(Lifecycle, TheSplashHandingOverToAVisibleMainKeepsRunning) {
  start(LaunchMode::Normal);
  ASSERT_TRUE(app->get_window("main")->show());
  destroy("updater");
  EXPECT_FALSE(loop.exit_code());
}

TEST_F(Lifecycle, AFailedVisibilityQueryCountsAsHidden) {
  start(LaunchMode::Normal);
  ASSERT_TRUE(app->get_window("main")->show());
  // Main really is visible here, as in the test above that keeps running. The failed query is the
  // only difference, so it alone explains the exit.
  host.fail_next("query", "main");
  destroy("updater");
  EXPECT_EQ(loop.exit_code(), 0);
}

TEST_F(Lifecycle, DestroyingTheInstallerEndsTheAppWhileMainIsHidden) {
  start(LaunchMode::Setup);
  destroy("installer");
  EXPECT_EQ(loop.exit_code(), 0);
  EXPECT_TRUE(exists("main"));
}

TEST(LifecycleOfMain, DestroyedUnderAnotherVisibleWindowItLeavesThatWindowRunningUntilItGoes) {
  struct Case {
    LaunchMode mode;
    std::string other;
  };
  for (const auto& c : {Case{LaunchMode::Setup, "installer"}, Case{LaunchMode::Normal, "updater"}}) {
    // The first pass leaves its loop with exit code 0, so the second mode needs a rig of its own.
    LifecycleRig rig;
    rig.start(c.mode);
    ASSERT_TRUE(rig.app->get_window("main")->show());
    // Main has been shown once but is hidden again when destroyed, which leaves the other window
    // to decide whether the app goes on.
    ASSERT_TRUE(rig.app->get_window("main")->hide());
    rig.destroy("main");
    EXPECT_FALSE(rig.loop.exit_code()) << c.other;
    EXPECT_TRUE(rig.visible(c.other)) << c.other;
    rig.destroy(c.other);
    EXPECT_EQ(rig.loop.exit_code(), 0) << c.other;
  }
}

TEST_F(Lifecycle, DestroyingMainEndsTheAppWhenOnlyHiddenWindowsAreLeft) {
  start(LaunchMode::Setup);
  // The installer still exists after this, but a hidden window does not keep the app alive.
  ASSERT_TRUE(app->get_window("installer")->hide());
  destroy("main");
  EXPECT_EQ(loop.exit_code(), 0);
  EXPECT_TRUE(exists("installer"));
}

TEST_F(Lifecycle, DestroyingMainTakesTheOverlayAlongAndEnds) {
  start(LaunchMode::SkipUpdate);
  framework::WindowConfig overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(app->build_window(overlay));
  destroy("main");
  EXPECT_FALSE(exists("overlay"));
  EXPECT_EQ(loop.exit_code(), 0);
}

TEST_F(Lifecycle, DestroyingMainEndsTheAppEvenWhenTheOverlayStays) {
  start(LaunchMode::SkipUpdate);
  framework::WindowConfig overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(app->build_window(overlay));
  // The overlay normally goes with main. Refusing its destruction leaves a window behind, and the
  // app must still end.
  host.fail_next("destroy", "overlay");
  destroy("main");
  EXPECT_TRUE(exists("overlay"));
  EXPECT_EQ(loop.exit_code(), 0);
}

TEST_F(Lifecycle, DestroyingTheOverlayDoesNothing) {
  start(LaunchMode::SkipUpdate);
  framework::WindowConfig overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(app->build_window(overlay));
  destroy("overlay");
  EXPECT_FALSE(loop.exit_code());
  EXPECT_TRUE(exists("main"));
}

}  // namespace
}  // namespace orvex::app
