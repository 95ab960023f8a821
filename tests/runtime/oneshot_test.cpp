/*
 * Covers the single-value channel made by oneshot, with its ends used from plain threads and from
 * coroutine tasks. Sending consumes the sender, and a receiver can poll, block, block with a limit
 * or await. Timeout means a value may still come, while Closed means none ever will, and the tests
 * tell the two apart. Moving an end into a short-lived local is how they drop it at a chosen
 * moment.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "runtime/support.hpp"

namespace orvex::runtime {
namespace {

using namespace std::chrono_literals;
using test::await_result;
using test::patience;
using test::start;

Task<std::expected<std::unique_ptr<int>, RecvError>> await_value(
    OneshotReceiver<std::unique_ptr<int>> rx) {
  // The receiver is a by-value parameter, so it lives in the coroutine's frame for as long as the
  // wait lasts.
  co_return co_await rx.async_recv();
}

Task<bool> send_from_task(OneshotSender<std::string> tx) {
  co_return std::move(tx).send("from a task");
}

TEST(Oneshot, DroppedSenderClosesEveryWayOfReceiving) {
  Runtime rt({.workers = 1});
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout) << "still waiting";
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    // With a sender still alive this call would use up its whole limit and report Timeout; Closed
    // shows that the drop itself was noticed.
    EXPECT_EQ(rx.recv_for(patience).error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      // The pause gives the main thread time to block in recv, so the drop has to wake it rather
      // than be found on entry.
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv().error(), RecvError::Closed) << "a blocked receiver wakes";
    dropper.join();
  }
  {
    // unique_ptr cannot be copied, so this also requires the channel and the task result to move
    // the value.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto received = start(rt, await_value(std::move(rx)));
    { auto gone = std::move(tx); }
    EXPECT_EQ(await_result(std::move(received)).error(), RecvError::Closed);
  }
}

TEST(Oneshot, DeliversOnceAcrossThreads) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("hello")); });
  EXPECT_EQ(rx.recv_for(patience).value(), "hello");
  // The first receive took the value and the send used up the sender, so the answer is Closed, not
  // Timeout.
  EXPECT_EQ(rx.recv_for(patience).error(), RecvError::Closed) << "there is only one value";
  sender.join();
}

TEST(Oneshot, DeliversBetweenTasksAndThreads) {
  Runtime rt({.workers = 1});
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto received = start(rt, await_value(std::move(rx)));
    std::thread sender([tx = std::move(tx)]() mutable {
      EXPECT_TRUE(std::move(tx).send(std::make_unique<int>(42)));
    });
    auto value = await_result(std::move(received));
    ASSERT_TRUE(value);
    EXPECT_EQ(**value, 42);
    sender.join();
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    auto sent = start(rt, send_from_task(std::move(tx)));
    EXPECT_EQ(rx.recv_for(patience).value(), "from a task");
    EXPECT_TRUE(await_result(std::move(sent)));
  }
}

TEST(Oneshot, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(std::move(tx).send(1));
}

}  // namespace
}  // namespace orvex::runtime
