/*
 * Checks a queue with many senders and one receiver, used from plain threads and from tasks on a
 * runtime. Values come out in the order one sender put them in, and a bounded channel makes
 * senders wait or refuses them when full. Its life follows its handles: when the last sender goes,
 * the receiver drains what is queued and then sees it closed; when the receiver goes, senders are
 * refused. Tests end a handle by moving it into a local called `gone` that dies at the closing
 * brace.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/support.hpp"

namespace orvex::runtime {
namespace {

using namespace std::chrono_literals;
using test::await_result;
using test::patience;
using test::start;

// The receiver is taken by value, so the coroutine owns it while suspended and drops it when done.
// The helpers below take their handles the same way.
Task<std::optional<int>> recv_one(Receiver<int> rx) { co_return co_await rx.async_recv(); }

Task<std::expected<void, SendError>> send_one(Sender<int> tx, int value) {
  co_return co_await tx.async_send(value);
}

// An empty value means closed and drained, so the sum finishes only once no sender is left.
Task<long> sum_all(Receiver<int> rx) {
  long sum = 0;
  for (;;) {
    std::optional<int> value = co_await rx.async_recv();
    if (!value) break;
    sum += *value;
  }
  co_return sum;
}

// Stops at the first refused value. The sender goes when the task ends, and that is what closes
// the channel for the reader.
Task<void> send_range(Sender<int> tx, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    auto sent = co_await tx.async_send(i);
    if (!sent) co_return;
  }
}

TEST(Channel, BoundedTrySendIsToldFullThenClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.size(), 2u);

  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3)) << "a received item frees its slot";
  EXPECT_FALSE(tx.is_closed());

  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The queue still holds 2 and 3, so it is full as well as closed. Closed must be reported,
  // because waiting for room would never help.
  EXPECT_EQ(tx.try_send(4).error(), SendError::Closed) << "closed wins over full";
  EXPECT_EQ(tx.send(4).error(), SendError::Closed);
}

TEST(Channel, UnboundedIsNeverFull) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 10'000u);
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

TEST(Channel, ClosesForReceiverWhenLastSenderGoesAndAfterDraining) {
  auto [tx, rx] = channel<int>(4);
  {
    Sender<int> copy = tx;
    { auto gone = std::move(tx); }
    // Timeout from try_recv means empty but still open; Closed would mean that no value can come
    // any more.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout) << "the copy keeps it open";
    ASSERT_TRUE(copy.try_send(7));
  }
  EXPECT_EQ(rx.recv().value(), 7) << "queued items outlive the senders";
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv_for(patience).error(), RecvError::Closed);
}

TEST(Channel, AssigningOverASenderDropsItsOldChannel) {
  auto [tx1, rx1] = channel<int>(1);
  auto [tx2, rx2] = channel<int>(1);
  // Assignment gives up the only sender of the first channel, which closes it at once, and makes
  // tx1 a second sender of the other.
  tx1 = tx2;
  EXPECT_EQ(rx1.try_recv().error(), RecvError::Closed);
  ASSERT_TRUE(tx1.try_send(1));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.try_recv().value(), 1);
  EXPECT_EQ(rx2.try_recv().error(), RecvError::Timeout) << "tx1 is now a sender of channel 2";
}

TEST(Channel, DroppingReceiverClosesForSendersAndDropsQueuedItems) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(2);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(item));
  { auto gone = std::move(rx); }
  // The queued copy had raised the count to 2. It is destroyed with the receiver, although the
  // sender still exists.
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(tx.try_send(item).error(), SendError::Closed);
}

TEST(Channel, ReadableHookFiresOnEachItemAndOnCloseUntilTheReceiverGoes) {
  auto [tx, rx] = channel<int>(4);
  auto second = tx;
  int calls = 0;
  rx.on_readable([&calls] { ++calls; });
  // The hook belongs to the channel, so items from either sender fire it. Dropping one of two
  // senders is silent; dropping the last fires it once more, giving 3.
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(second.try_send(2));
  EXPECT_EQ(calls, 2);
  { auto gone = std::move(second); }
  EXPECT_EQ(calls, 2);  // another sender is left: still open
  { auto gone = std::move(tx); }
  EXPECT_EQ(calls, 3);  // closed

  auto [tx2, rx2] = channel<int>(4);
  int late = 0;
  rx2.on_readable([&late] { ++late; });
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.try_send(1));
  EXPECT_EQ(late, 0);
}

TEST(Channel, RecvForTimesOutWhenNothingArrives) {
  auto [tx, rx] = channel<int>(1);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);

  std::thread late([&tx] {
    std::this_thread::sleep_for(10ms);
    (void)tx.send(9);
  });
  EXPECT_EQ(rx.recv_for(patience).value(), 9) << "an arrival ends the wait early";
  // The thread uses the sender by reference, so it must end before the sender goes out of scope.
  late.join();
}

TEST(Channel, BlockedThreadsWakeWhenTheOtherSideGoes) {
  {
    auto [tx, rx] = channel<int>(1);
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    dropper.join();
  }
  {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::thread dropper([rx = std::move(rx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(rx);
    });
    // The single slot is taken, so this send blocks until the receiver goes. The waiting value is
    // refused, not left in a queue nobody reads.
    EXPECT_EQ(tx.send(2).error(), SendError::Closed);
    dropper.join();
  }
}

TEST(Channel, WaitingTasksWakeWhenTheOtherSideGoes) {
  Runtime rt({.workers = 1});
  auto [tx, rx] = channel<int>(1);
  auto received = start(rt, recv_one(std::move(rx)));
  // Gives the task time to suspend on the empty channel, so that the close has to wake it. The
  // result is the same if the close comes first.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(tx); }
  EXPECT_EQ(await_result(std::move(received)), std::nullopt);

  auto [full_tx, full_rx] = channel<int>(1);
  ASSERT_TRUE(full_tx.try_send(1));
  auto sent = start(rt, send_one(std::move(full_tx), 2));
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(full_rx); }
  EXPECT_EQ(await_result(std::move(sent)).error(), SendError::Closed);
}

TEST(Channel, ThreadProducerFeedsTaskConsumer) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = channel<int>(4);
  auto total = start(rt, sum_all(std::move(rx)));
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  producer.join();
  // 1000 * 1001 / 2 = 500500. The sum can only finish because the thread owned the last sender and
  // dropped it on ending.
  EXPECT_EQ(await_result(std::move(total)), 500'500);
}

TEST(Channel, TaskProducerFeedsThreadConsumer) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = channel<int>(1);
  auto done = start(rt, send_range(std::move(tx), 0, 200));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(rx.recv_for(patience).value(), i);
  // With room for one value the task must suspend again and again. After value 199 it ends and
  // drops its sender, hence Closed and not a timeout.
  EXPECT_EQ(rx.recv_for(patience).error(), RecvError::Closed);
  await_result(std::move(done));
}

TEST(Channel, WaitingTasksDoNotHoldTheirWorker) {
  Runtime rt({.workers = 1});

  // A receiver waits on the only worker; the sender needs that worker too.
  auto [tx, rx] = channel<int>(1);
  auto received = start(rt, recv_one(std::move(rx)));
  // With one worker this job runs only if the waiting receiver has given the worker back;
  // otherwise the value would never be sent.
  rt.spawn([tx = std::move(tx)]() mutable { (void)tx.try_send(5); });
  EXPECT_EQ(await_result(std::move(received)), 5);

  // A sender waits for room while other work still runs on the worker.
  auto [full_tx, full_rx] = channel<int>(1);
  ASSERT_TRUE(full_tx.try_send(0));
  auto sent = start(rt, send_one(std::move(full_tx), 1));
  std::promise<void> ran;
  rt.spawn([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(patience), std::future_status::ready);
  // A poll without waiting: the value 0 still fills the only slot, so the send must be pending
  // until the next line takes it.
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "no room yet";
  EXPECT_EQ(full_rx.recv_for(patience).value(), 0);
  EXPECT_TRUE(await_result(std::move(sent)));
  EXPECT_EQ(full_rx.recv_for(patience).value(), 1);
}

TEST(Channel, ManyProducersLoseAndDuplicateNothing) {
  constexpr int per_producer = 2000;
  constexpr int thread_producers = 4;
  constexpr int task_producers = 4;
  Runtime rt({.workers = 2});
  auto [tx, rx] = channel<int>(8);

  std::vector<std::thread> threads;
  for (int p = 0; p < thread_producers; ++p) {
    // Each producer gets its own sender and its own range: producer 3 sends 6000 to 7999. The
    // ranges do not overlap, so each value names one slot in `seen`. The test's own sender is
    // dropped afterwards, or the loop below would never see Closed.
    threads.emplace_back([tx = tx, first = p * per_producer]() mutable {
      for (int i = first; i < first + per_producer; ++i) ASSERT_TRUE(tx.send(i));
    });
  }
  for (int p = thread_producers; p < thread_producers + task_producers; ++p) {
    rt.spawn(send_range(tx, p * per_producer, per_producer));
  }
  { auto gone = std::move(tx); }

  std::vector<int> seen((thread_producers + task_producers) * per_producer, 0);
  for (;;) {
    auto item = rx.recv_for(patience);
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::Closed);
      break;
    }
    // The bounds-checked access turns a corrupt value into an exception instead of a stray write.
    ++seen.at(*item);
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

}  // namespace
}  // namespace orvex::runtime
