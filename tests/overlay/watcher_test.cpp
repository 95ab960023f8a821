// The game watcher on a manual clock: which front windows announce a game, arm the buffer
// and show a toast, and which do nothing.
#include <gtest/gtest.h>

#include "../replay/log_capture.hpp"
#include "overlay_rig.hpp"

namespace orvex::overlay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::rect;

// Runs the overlay watcher against simulated desktops on a clock moved by hand, and checks what it
// does to the engine, the overlay state, the event list and the log. A test passes a desktop built
// here to start(), which loads it, launches the watcher and runs its first tick; front() then
// changes the front window and runs one more tick. Window handles follow the order of the JSON: 0
// is the window under test, 1 a second window of the same process, 2 the explorer desktop. One
// test leaves the timers out and calls bootstrap() and tick() itself.
json desktop_with(const std::string& image, const std::string& title, json window_rect) {
  return {{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}, {"primary", true}}}},
          {"processes",
           {{{"pid", 321}, {"image", image}}, {{"pid", 77}, {"image", "C:\\Windows\\explorer.exe"}}}},
          {"windows",
           {{{"pid", 321}, {"title", title}, {"rect", window_rect}},
            {{"pid", 321}, {"title", "Second window"}, {"rect", window_rect}},
            {{"pid", 77}, {"title", "Desktop"}, {"rect", rect(0, 0, 1920, 1080)}}}}};
}

struct Watcher : test::OverlayFixture {
  // Empty until start() fills it, so front(windows.at(i)) is only possible after start().
  std::vector<platform::WindowHandle> windows;

  // The watcher on the manual timers: built 250 ms in, first tick 450 ms later.
  void start(const json& desktop) {
    // The desktop comes first because the watcher's first tick already looks at the front window.
    windows = use_desktop(desktop);
    run_overlay_watcher(*app, overlay);
    // One advance covers both the window build and the first tick, so a test can check results
    // right after start().
    timers->advance(kBootstrapDelay + kTickPeriod);
  }
  void front(platform::WindowHandle window) {
    // A failed ASSERT leaves this helper only; the test body goes on without the tick.
    ASSERT_TRUE(platform::sim::desktop().bring_to_front(window));
    timers->advance(kTickPeriod);
  }
  std::size_t toasts() const { return overlay->generation.load(); }
};

TEST_F(Watcher, AKnownGameInFrontArmsTheBufferTellsThePresenceAndShowsOneToastPerArrival) {
  start(desktop_with("C:\\Games\\cs2.exe", "Counter-Strike 2", rect(100, 100, 1280, 720)));
  EXPECT_EQ(engine->arms, 1);
  EXPECT_EQ(toasts(), 1u);
  EXPECT_TRUE(overlay_shown());
  EXPECT_EQ(overlay->detected_game.get(), "Counter-Strike 2");
  EXPECT_EQ(discord.manager->presence->get().game, "Counter-Strike 2");
  EXPECT_FALSE(overlay->interactive.load());
  // Another window of the same game: no second toast.
  front(windows.at(1));
  EXPECT_EQ(toasts(), 1u);
  // To the desktop and back: announced again; the running buffer is left alone.
  front(windows.at(2));
  // Each front() ticks once, so the watcher sees the desktop in between; both switches within one
  // tick could look like no change.
  front(windows.at(0));
  EXPECT_EQ(toasts(), 2u);
  EXPECT_EQ(engine->arms, 1);
  // The toast hides after its 6 s.
  timers->advance(6s);
  EXPECT_FALSE(overlay_shown());
}

TEST_F(Watcher, OnlyGamesArmTheBuffer) {
  struct Case {
    const char* image;
    const char* title;
    bool game;
  };
  // The image name alone does not decide: javaw.exe counts with the title "Minecraft 1.21" but not
  // with "Build Tool", and Minecraft.exe with an empty title does not count. No window here fills
  // the screen, so full screen plays no part.
  const Case cases[] = {
      {"C:\\Games\\r5apex.exe", "Apex Legends", true},
      {"C:\\Games\\RocketLeague.exe", "Rocket League (64-bit, DX11)", true},
      {"C:\\Java\\javaw.exe", "Minecraft 1.21", true},
      {"C:\\Tools\\encoder.exe", "Encoder", false},
      {"C:\\Java\\javaw.exe", "Build Tool", false},
      {"C:\\Tools\\fivemanager.exe", "Five Manager", false},
      {"C:\\Tools\\notepad.exe", "Notes - Notepad", false},
      {"C:\\Games\\Minecraft.exe", "", false},
  };
  for (const auto& c : cases) {
    // The engine and overlay are shared by all cases. A buffer still marked as running would keep
    // the next game from arming it, and an old generation would spoil the toast count.
    engine->arms = 0;
    engine->is_running = false;
    overlay->generation.store(0);
    use_desktop(desktop_with(c.image, c.title, rect(100, 100, 1280, 720)));
    OverlayWatcher watcher(*app, overlay);  // a fresh watcher per desktop
    ASSERT_TRUE(watcher.bootstrap());
    ASSERT_TRUE(watcher.tick());
    EXPECT_EQ(engine->arms, c.game ? 1 : 0) << c.image << " / " << c.title;
    EXPECT_EQ(toasts(), c.game ? 1u : 0u) << c.image;
  }
}

TEST_F(Watcher, WithAutoArmOffOrTheOverlayOffTheBufferIsNotArmed) {
  // Set before start(), whose first tick would otherwise arm the buffer.
  overlay->config.with([](settings::OverlayConfig& c) { c.auto_arm_buffer = false; });
  start(desktop_with("C:\\Games\\cs2.exe", "Counter-Strike 2", rect(0, 0, 800, 600)));
  EXPECT_EQ(engine->arms, 0);
  EXPECT_EQ(toasts(), 1u);
  // Auto-arm is on again, so only the disabled overlay can explain that nothing is armed below.
  overlay->config.with([](settings::OverlayConfig& c) { c.enabled = false; c.auto_arm_buffer = true; });
  // Leaving and returning makes a new arrival; with the game simply staying in front, unchanged
  // counts would prove nothing.
  front(windows.at(2));
  front(windows.at(0));
  EXPECT_EQ(engine->arms, 0);
  EXPECT_EQ(toasts(), 1u);
}

TEST_F(Watcher, AFailedAutoArmIsLoggedAndSentAsAReplayError) {
  test::LogCapture log;
  engine->arm_error = "No hardware encoder (NVENC or AMF) is available.";
  start(desktop_with("C:\\Games\\cs2.exe", "Counter-Strike 2", rect(0, 0, 800, 600)));
  EXPECT_EQ(engine->arms, 1);
  const auto errors = events("replay-error");
  ASSERT_EQ(errors.size(), 1u);
  // The event carries the bare error text, while the log line puts a prefix before it.
  EXPECT_EQ(errors[0], *engine->arm_error);
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, test::LogLine{log::Level::Error, "tarnwick_lib::overlay",
                                                   "Auto-arm of the replay buffer failed: " + *engine->arm_error}),
            lines.end());
}

TEST_F(Watcher, AFrontWindowIsLookedAtAgainWhenItGetsItsTitleOrGoesFullScreen) {
  start(desktop_with("C:\\Games\\NewGame.exe", "", rect(100, 100, 1280, 720)));
  EXPECT_EQ(toasts(), 0u);
  ASSERT_TRUE(platform::sim::desktop().set_window_title(windows.at(0), u"New Game"));
  timers->advance(kTickPeriod);
  EXPECT_EQ(toasts(), 0u);  // titled, but a window: no game yet
  // The window now covers the whole 1920 x 1080 monitor and has a title; together these make an
  // unlisted program count as a game.
  ASSERT_TRUE(platform::sim::desktop().set_window_rect(windows.at(0), {0, 0, 1920, 1080}));
  timers->advance(kTickPeriod);
  EXPECT_EQ(toasts(), 1u);
  EXPECT_EQ(overlay->detected_game.get(), "New Game");
  timers->advance(kTickPeriod * 3);
  EXPECT_EQ(toasts(), 1u);
}

TEST_F(Watcher, TheOverlayWindowIsBuiltOnceAndItsOwnWindowsNeverCount) {
  test::LogCapture log;
  // The encoder is not a game, so no toast shows the window and it must still be hidden when
  // checked.
  start(desktop_with("C:\\Tools\\encoder.exe", "Encoder", rect(0, 0, 800, 600)));
  EXPECT_EQ(host.calls.front().rfind("create overlay", 0), 0u);
  const auto native = platform::sim::desktop().window(overlay->native.get());
  ASSERT_TRUE(native);
  EXPECT_FALSE(native->visible);
  EXPECT_EQ(native->display_affinity, platform::WDA_EXCLUDEFROMCAPTURE);
  ASSERT_TRUE(platform::sim::desktop().bring_to_front(native->handle));
  timers->advance(kTickPeriod);
  EXPECT_EQ(toasts(), 0u);
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, test::LogLine{log::Level::Info, "tarnwick_lib::overlay",
                                                   "In-game overlay window initialized (capture-excluded, "
                                                   "non-activating)"}),
            lines.end());
}

TEST_F(Watcher, AFailedWindowBuildIsLoggedAndGamesStillArmTheBuffer) {
  test::LogCapture log;
  // Set before start(), because the window is built during the first 250 ms.
  host.fail_next("create", "overlay", "no display");
  start(desktop_with("C:\\Games\\cs2.exe", "Counter-Strike 2", rect(0, 0, 800, 600)));
  EXPECT_EQ(engine->arms, 1);
  // Without a window nothing can be shown, yet detection and arming go on.
  EXPECT_FALSE(overlay->visible.load());
  EXPECT_EQ(overlay->detected_game.get(), "Counter-Strike 2");
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find_if(lines, [](const test::LogLine& l) {
              return l.level == log::Level::Error && l.message.starts_with("Failed to build overlay window: ");
            }),
            lines.end());
}

}  // namespace
}  // namespace orvex::overlay
