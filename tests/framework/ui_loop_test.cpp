#include "framework/ui_loop.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvex::framework {
namespace {

TEST(UiLoop, PostedWorkRunsInLaterTurnsInPostingOrder) {
  UiLoop loop;
  loop.bind_to_current_thread();
  std::vector<int> seen;
  loop.post([&] {
    seen.push_back(1);
    // Posted from inside a turn: runs after everything already queued.
    loop.post([&] { seen.push_back(3); });
  });
  loop.post([&] { seen.push_back(2); });
  EXPECT_TRUE(seen.empty());
  loop.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(UiLoop, WorkFromOtherThreadsRunsOnTheUiThreadAndQuitEndsRun) {
  UiLoop loop;
  std::vector<bool> on_ui;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&] { on_ui.push_back(loop.is_ui_thread()); });
    loop.post([&] { loop.quit(7); });
  });
  const int code = loop.run();
  poster.join();
  EXPECT_EQ(code, 7);
  ASSERT_EQ(on_ui.size(), 100u);
  for (bool b : on_ui) EXPECT_TRUE(b);
}

TEST(UiLoop, FirstExitCodeWinsAndQuitBeforeRunReturnsAtOnce) {
  UiLoop loop;
  loop.quit(3);
  loop.quit(5);
  EXPECT_EQ(loop.run(), 3);
}

}  // namespace
}  // namespace orvex::framework
