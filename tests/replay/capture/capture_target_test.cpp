// Capture targets: the monitor or window each one captures, its label, and the errors.
#include <gtest/gtest.h>

#include <limits>

#include "replay/capture/capture_target.hpp"
#include "replay/capture/desktop_fixture.hpp"

namespace orvex::replay::capture {
namespace {

using nlohmann::json;
using test::rect;
namespace p = orvex::platform;

// Each test starts on the same desktop, built afresh in SetUp: two monitors side by side, two
// notepad windows and a game in the foreground. A test may change or replace it, since the base
// class resets the desktop and clears injected failures in TearDown.
class CaptureTargets : public test::DesktopTest {
 protected:
  void SetUp() override {
    // The handles come back in the order of the JSON list, and the tests index them by it: 0 is
    // our own notepad, 1 the other process's notepad, 2 the game. A window put in anywhere but at
    // the end shifts these numbers.
    windows_ = use_desktop(
        {{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}}, {{"rect", rect(1920, 0, 2560, 1440)}}}},
         {"processes", {{{"pid", 7}, {"image", "C:\\Windows\\notepad.exe"}}, {{"pid", 8}, {"image", "C:\\cs2\\cs2.exe"}}}},
         {"windows",
          {{{"title", "My Notepad"}, {"pid", "self"}, {"rect", rect(0, 0, 800, 600)}},
           {{"title", "Untitled - Notepad"}, {"pid", 7}, {"rect", rect(0, 0, 800, 600)}},
           {{"title", "Counter-Strike 2"}, {"pid", 8}, {"rect", rect(0, 0, 1920, 1080)}, {"content", "changing"}}}},
         {"foreground", "Counter-Strike 2"}});
    // Enumerated after the desktop is in place, so the handles belong to it. The tests expect
    // index 0 to be the monitor at the origin and index 1 the one to its right.
    monitors_ = *p::enum_display_monitors();
  }

  // Turns the error into its display text, so that the tests compare the exact wording a user
  // would read.
  static std::expected<ResolvedTarget, std::string> resolve(const settings::CaptureTarget& target,
                                                            std::optional<PreferredWindow> preferred = {}) {
    auto resolved = resolve_capture_target(target, preferred);
    if (!resolved) return std::unexpected(display_replay_error(resolved.error()));
    return std::move(*resolved);
  }

  std::vector<p::WindowHandle> windows_;
  std::vector<p::MonitorHandle> monitors_;
};

TEST_F(CaptureTargets, EachTargetResolvesToItsMonitorOrWindowWithItsLabel) {
  struct Case {
    settings::CaptureTarget target;
    CaptureItemSource item;
    std::string label;
  };
  // The monitor index counts from 0 but its label from 1, so index 1 reads "Monitor 2". An empty
  // title is part of every title, yet it yields windows_[1], because windows_[0] is ours and is
  // passed over.
  const std::vector<Case> cases = {
      {settings::PrimaryMonitor{}, monitors_[0], "Entire Screen (Primary)"},
      {settings::MonitorByIndex{0}, monitors_[0], "Entire Screen (Monitor 1)"},
      {settings::MonitorByIndex{1}, monitors_[1], "Entire Screen (Monitor 2)"},
      // Part of a title is enough; our own window is never captured.
      {settings::WindowByTitle{"Notepad"}, windows_[1], "Window: Notepad"},
      {settings::WindowByTitle{""}, windows_[1], "Window: "},
      {settings::ActiveGame{}, windows_[2], "Active Game: Counter-Strike 2"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.target);
    ASSERT_TRUE(resolved) << c.label << ": " << resolved.error();
    EXPECT_EQ(resolved->item, c.item) << c.label;
    EXPECT_EQ(resolved->label, c.label);
    // Only the active game binds a window; a window found by title is captured without being
    // bound.
    EXPECT_EQ(resolved->bound_window.has_value(), std::holds_alternative<settings::ActiveGame>(c.target)) << c.label;
  }
}

TEST_F(CaptureTargets, TargetsThatAreNotThereFailWithTheirTexts) {
  struct Case {
    settings::CaptureTarget target;
    std::string error;
  };
  // Index 2 is one past the last of the two monitors. Unlike the label, the error shows the index
  // as configured, so the largest 64-bit value appears in full, where adding one would wrap it to
  // 0.
  const std::vector<Case> cases = {
      {settings::MonitorByIndex{2}, "Capture target not found: Monitor 2: Failed to find the specified monitor."},
      {settings::MonitorByIndex{std::numeric_limits<std::uint64_t>::max()},
       "Capture target not found: Monitor 18446744073709551615: Failed to find the specified monitor."},
      // The title is used as configured: the trailing blank matters.
      {settings::WindowByTitle{"Notepad "},
       "Capture target not found: Window 'Notepad ': Failed to find a window with the name: Notepad "},
      {settings::WindowByTitle{"My Notepad"},
       "Capture target not found: Window 'My Notepad': Failed to find a window with the name: My Notepad"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.target);
    ASSERT_FALSE(resolved) << c.error;
    EXPECT_EQ(resolved.error(), c.error);
  }
  // A failing enumeration is reported with the system's own text and code, not as a monitor that
  // was not found. Index 0 exists, so only the injected failure can cause this error.
  p::sim::inject_failure("EnumDisplayMonitors", p::E_OUTOFMEMORY, 1);
  EXPECT_EQ(resolve(settings::MonitorByIndex{0}).error(),
            "Capture target not found: Monitor 0: Not enough memory resources are available to complete this "
            "operation. (0x8007000E)");
}

TEST_F(CaptureTargets, WithNoMonitorAtTheOriginThePrimaryMonitorIsNotFound) {
  // The only monitor starts at x = 100, which leaves the origin uncovered. This desktop lists no
  // windows either, so the active game finds none, and the handles taken in SetUp no longer apply.
  use_desktop({{"monitors", {{{"rect", rect(100, 0, 1920, 1080)}}}}});
  const std::string error = "Capture target not found: Primary monitor: Failed to find the specified monitor.";
  EXPECT_EQ(resolve(settings::PrimaryMonitor{}).error(), error);
  EXPECT_EQ(resolve(settings::ActiveGame{}).error(), error);  // waiting for a game needs the primary monitor
}

TEST_F(CaptureTargets, TheActiveGameIsTheFollowersWindowThenTheForegroundThenAnyGame) {
  // The follower's window stays bound while it is capturable, even minimised.
  ASSERT_TRUE(p::sim::desktop().set_window_state(windows_[2], std::nullopt, true, std::nullopt));
  // The follower's name differs from the one in the game table, so the label proves that the name
  // comes from the follower and not from a new detection.
  auto preferred = resolve(settings::ActiveGame{}, PreferredWindow{windows_[2], "Named by the follower"});
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->label, "Active Game: Named by the follower");
  EXPECT_EQ(preferred->bound_window, windows_[2]);

  // A minimised game is no game for the detector; restored but behind the notepad, it is
  // still found among the windows.
  ASSERT_TRUE(p::sim::desktop().set_window_state(windows_[2], std::nullopt, false, std::nullopt));
  // With the notepad in front the foreground check finds no game, which leaves the search through
  // all windows as the only way to reach it.
  ASSERT_TRUE(p::sim::desktop().bring_to_front(windows_[1]));
  // No window has this handle, so the preferred window is passed over and its name "Gone" must not
  // show up in the label.
  auto found = resolve(settings::ActiveGame{}, PreferredWindow{p::WindowHandle{0xDEAD0}, "Gone"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "Active Game: Counter-Strike 2");
  EXPECT_EQ(found->item, CaptureItemSource{windows_[2]});
}

TEST_F(CaptureTargets, WithNoGameTheActiveGameTargetWaitsOnThePrimaryMonitor) {
  // The notepads left over are 800x600 on a 1920x1080 monitor and not known games, so neither the
  // foreground check nor the search finds anything.
  ASSERT_TRUE(p::sim::desktop().close_window(windows_[2]));
  auto waiting = resolve(settings::ActiveGame{});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->label, "Active Game (Waiting for game\u2026)");
  EXPECT_EQ(waiting->item, CaptureItemSource{monitors_[0]});
  // The missing bound window is what tells waiting apart from capturing a game, since both succeed
  // with an item.
  EXPECT_FALSE(waiting->bound_window);
}

}  // namespace
}  // namespace orvex::replay::capture
