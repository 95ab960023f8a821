#include "framework/ui_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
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

TEST(UiLoop, WorkRunAtOnceNeverOvertakesWhatWasPostedBeforeIt) {
  UiLoop loop;
  loop.bind_to_current_thread();
  std::vector<int> seen;
  // Nothing posted: runs before run_or_post returns.
  loop.run_or_post([&] { seen.push_back(1); });
  EXPECT_EQ(seen, (std::vector<int>{1}));
  // Posted work waits: so does what comes after it.
  loop.post([&] { seen.push_back(2); });
  loop.run_or_post([&] { seen.push_back(3); });
  EXPECT_EQ(seen, (std::vector<int>{1}));
  loop.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Inside a batch: behind the jobs of the batch still to run, and behind what they posted.
  loop.post([&] {
    loop.run_or_post([&] { seen.push_back(6); });
    seen.push_back(4);
  });
  loop.post([&] {
    loop.run_or_post([&] { seen.push_back(7); });
    seen.push_back(5);
  });
  loop.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // The last job of a batch, with nothing posted since: at once.
  loop.post([&] {
    loop.run_or_post([&] { seen.push_back(8); });
    seen.push_back(9);
  });
  loop.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Another thread always posts, even with nothing waiting.
  std::thread other([&] { loop.run_or_post([&] { seen.push_back(loop.is_ui_thread() ? 10 : -10); }); });
  other.join();
  EXPECT_EQ(seen.size(), 9u);
  loop.run_until_idle();
  EXPECT_EQ(seen.back(), 10);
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

TEST(UiLoop, AThrowingJobDoesNotStopTheRestOfItsBatch) {
  UiLoop loop;
  loop.bind_to_current_thread();
  std::vector<int> seen;
  loop.post([&] { seen.push_back(1); });
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([] { throw 42; });
  loop.post([&] { seen.push_back(2); });
  loop.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  loop.post([&] { seen.push_back(3); });
  loop.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(UiLoop, ALoopGoneLeavesNoSourceBehindInAContextThatOutlivesIt) {
  GMainContext* context = nullptr;
  bool ran = false;
  {
    UiLoop loop;
    context = g_main_context_ref(loop.context());
    loop.post([&] { ran = true; });
  }
  // Turning the context now must not call into the destroyed loop.
  EXPECT_FALSE(g_main_context_pending(context));
  if (!g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  EXPECT_FALSE(ran);
  g_main_context_unref(context);
}

TEST(UiLoop, ACallAnswersFromTheUiThreadInPostingOrder) {
  UiLoop loop;
  loop.bind_to_current_thread();
  std::vector<std::string> order;
  std::optional<int> answer;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    loop.post([&] { order.push_back("posted"); });
    answer = loop.call<int>([&] {
      order.push_back(loop.is_ui_thread() ? "call on ui" : "call elsewhere");
      return 7;
    }, std::chrono::seconds(10));
    done = true;
  });
  while (!done) loop.run_until_idle();
  worker.join();
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "call on ui"}));
  // On the UI thread it runs at once; a throw is no answer.
  EXPECT_EQ(loop.call<int>([] { return 8; }, std::chrono::milliseconds(0)), 8);
  EXPECT_EQ(loop.call<int>([]() -> int { throw std::runtime_error("boom"); }, std::chrono::seconds(1)), std::nullopt);
}

TEST(UiLoop, ACallThatGaveUpNeverRunsLater) {
  UiLoop loop;
  loop.bind_to_current_thread();
  bool ran = false;
  std::optional<int> answer = 0;
  // The loop is not turned while the caller waits.
  std::thread([&] {
    answer = loop.call<int>([&] {
      ran = true;
      return 1;
    }, std::chrono::milliseconds(50));
  }).join();
  EXPECT_EQ(answer, std::nullopt);
  loop.run_until_idle();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvex::framework
