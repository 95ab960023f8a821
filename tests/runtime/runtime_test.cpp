/*
 * Drives Runtime through its public calls: spawned jobs and tasks, the blocking pool, sleeps,
 * timers, shutdown and the global instance. Worker threads run callbacks and coroutines, while
 * blocking jobs go to a separate pool that grows on demand, shrinks when idle and has a limit.
 * Results return to the test thread through promises, futures, channels or atomics, with patience
 * bounding most of the waits. Checks that something does not happen need a fixed sleep instead, so
 * their lengths are chosen against the delays under test.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/support.hpp"

namespace orvex::runtime {
namespace {

using namespace std::chrono_literals;
using test::await_result;
using test::eventually;
using test::patience;
using test::start;

// The co_return is never reached, but it makes this a coroutine; without it the exception would
// leave the call itself instead of the running task.
Task<void> failing_task() {
  throw std::runtime_error("task went wrong");
  co_return;
}

struct BlockingSeen {
  int value = 0;
  std::string job_thread;
  std::string resumed_on;
  bool void_job_ran = false;
  std::string error;
};

Task<BlockingSeen> use_blocking(Runtime* rt) {
  BlockingSeen seen;
  // The jobs write to seen by reference from another thread. It lives in this coroutine's frame,
  // which stays suspended until the job's result is back, so the two do not touch it at once.
  std::unique_ptr<int> value = co_await rt->blocking([&seen] {
    seen.job_thread = current_thread_name();
    return std::make_unique<int>(7);
  });
  seen.value = *value;
  // Read after the await, this name shows that the coroutine went back to a worker and did not
  // continue on the pool thread.
  seen.resumed_on = current_thread_name();
  co_await rt->blocking([&seen] { seen.void_job_ran = true; });
  try {
    // The return type is spelled out because a body that only throws would be deduced as void, and
    // this case is about a job that should have returned a value.
    co_await rt->blocking([]() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    seen.error = e.what();
  }
  co_return seen;
}

Task<void> sleep_then_send(Runtime* rt, std::chrono::milliseconds d, Sender<int> tx, int value) {
  co_await rt->sleep_for(d);
  (void)tx.try_send(value);
}

TEST(Runtime, SpawnedWorkRunsOnNamedWorkersAndFailuresAreLogged) {
  // Declared before the runtime, so it is destroyed after it and the previous logger comes back
  // last.
  test::LogCapture logs;
  Runtime rt({.workers = 1, .name = "rt-test"});
  std::promise<std::string> worker_name;
  rt.spawn([] { throw std::runtime_error("job went wrong"); });
  rt.spawn(failing_task());
  // There is a single worker, so a failure that ended its thread would leave this job unrun and
  // the wait below would time out.
  rt.spawn([&worker_name] { worker_name.set_value(std::string(current_thread_name())); });

  auto name = worker_name.get_future();
  ASSERT_EQ(name.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(name.get(), "rt-test-worker");
  EXPECT_TRUE(eventually([&] { return logs.contains("job went wrong"); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("task went wrong"); }));
  rt.shutdown();
}

TEST(Runtime, BlockingCarriesResultsVoidAndExceptionsBack) {
  Runtime rt({.workers = 2, .name = "rt-test"});
  BlockingSeen seen = await_result(start(rt, use_blocking(&rt)));
  EXPECT_EQ(seen.value, 7);
  EXPECT_EQ(seen.job_thread, "rt-test-blocking");
  EXPECT_EQ(seen.resumed_on, "rt-test-worker");
  EXPECT_TRUE(seen.void_job_ran);
  EXPECT_EQ(seen.error, "disk gone");
}

TEST(Runtime, BlockingPoolGrowsRatherThanQueueBehindABusyThread) {
  Runtime rt({.workers = 1});
  // Leave one idle thread behind: the jobs below arrive faster than it wakes,
  // and it must not be counted for more than one of them.
  std::promise<void> warmed;
  rt.spawn_blocking([&warmed] { warmed.set_value(); });
  ASSERT_EQ(warmed.get_future().wait_for(patience), std::future_status::ready);
  // The job signals before its thread is idle again; the pause lets that thread return to waiting,
  // as the scenario needs.
  std::this_thread::sleep_for(10ms);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 3; ++i) rt.spawn_blocking([released] { released.wait(); });
  std::promise<void> ran;
  rt.spawn_blocking([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(patience), std::future_status::ready);
  // The idle thread can take one of the three waiting jobs, two more threads serve the others and
  // a fourth runs the last job: 1 + 2 + 1 = 4.
  EXPECT_EQ(rt.blocking_threads(), 4u);
  release.set_value();
}

TEST(Runtime, BlockingJobsQueueOnceThePoolIsAtItsLimit) {
  Runtime rt({.workers = 1, .blocking_max = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran = false;
  rt.spawn_blocking([released] { released.wait(); });
  rt.spawn_blocking([&second_ran] { second_ran = true; });
  // The second job gets a fair chance to run wrongly; with the limit at one it has to stay queued
  // until release is set.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(rt.blocking_threads(), 1u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return second_ran.load(); }));
}

TEST(Runtime, IdleBlockingThreadsAreReusedThenEnd) {
  // The idle limit is well above the 10ms pauses in the loop, so the thread survives between jobs,
  // yet short enough for its end to be seen within patience.
  Runtime rt({.workers = 1, .blocking_idle = 100ms});
  for (int i = 0; i < 3; ++i) {
    std::promise<void> done;
    rt.spawn_blocking([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
    std::this_thread::sleep_for(10ms);  // let the thread go back to waiting
  }
  EXPECT_EQ(rt.blocking_threads(), 1u) << "sequential jobs share one idle thread";
  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));

  std::promise<void> again;
  rt.spawn_blocking([&again] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(patience), std::future_status::ready)
      << "the pool starts threads again after shrinking to nothing";
}

TEST(Runtime, SleepForDoesNotHoldTheWorker) {
  Runtime rt({.workers = 1});
  auto [tx, rx] = unbounded_channel<int>();
  // The longer sleep starts first on the only worker. If sleeping held the thread, 1 would arrive
  // before 2; the expected order is 2 at about 10ms, then 1 at about 150ms.
  rt.spawn(sleep_then_send(&rt, 150ms, tx, 1));
  rt.spawn(sleep_then_send(&rt, 10ms, tx, 2));
  EXPECT_EQ(rx.recv_for(patience).value(), 2);
  EXPECT_EQ(rx.recv_for(patience).value(), 1);
}

TEST(Runtime, CallAfterRunsOnceOnAWorkerUnlessCancelled) {
  // The callbacks refer to these by reference, so they are declared before the runtime and
  // destroyed after it.
  std::atomic<int> fired = 0;
  std::atomic<int> cancelled_fired = 0;
  std::promise<std::string> ran_on;
  Runtime rt({.workers = 1, .name = "rt-test"});
  rt.call_after(10ms, [&] {
    ++fired;
    ran_on.set_value(std::string(current_thread_name()));
  });
  TimerHandle handle = rt.call_after(30ms, [&] { ++cancelled_fired; });
  handle.cancel();
  // Cancelling a second time must have no further effect.
  handle.cancel();

  auto name = ran_on.get_future();
  ASSERT_EQ(name.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(name.get(), "rt-test-worker");
  // The cancelled timer was due at 30ms; waiting 60ms more gives it time to fire if the cancel was
  // lost.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled_fired, 0);
}

TEST(Runtime, CallEveryRepeatsUntilCancelledFromInsideOrOutside) {
  std::atomic<int> ticks = 0;
  std::atomic<int> outside_ticks = 0;
  std::promise<TimerHandle> self;
  Runtime rt({.workers = 2});

  // The callback needs its own handle, but it may run before call_every has returned one. The
  // shared future bridges the gap: get blocks until set_value below has supplied the handle.
  std::shared_future<TimerHandle> own = self.get_future().share();
  TimerHandle handle = rt.call_every(5ms, [&ticks, own] {
    // Runs one and two return here; the third cancels the timer from inside its own callback, so
    // the count must stay at 3.
    if (++ticks < 3) return;
    TimerHandle me = own.get();
    me.cancel();
  });
  self.set_value(handle);

  TimerHandle outside = rt.call_every(5ms, [&outside_ticks] { ++outside_ticks; });
  ASSERT_TRUE(eventually([&] { return ticks == 3 && outside_ticks >= 3; }));
  outside.cancel();
  // Read after cancel, yet a run already started may still add one, hence the allowance of one in
  // the check below.
  const int at_cancel = outside_ticks;

  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_LE(outside_ticks, at_cancel + 1) << "only a run already under way may finish";
}

TEST(Runtime, ShutdownLetsRunningBlockingJobsFinishAndIsIdempotent) {
  std::atomic<bool> finished = false;
  std::promise<void> started;
  Runtime rt({.workers = 1});
  rt.spawn_blocking([&] {
    // Signalling before the sleep makes sure that shutdown is called while the job is running, not
    // while it is still queued.
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(patience), std::future_status::ready);
  rt.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(rt.blocking_threads(), 0u);
  rt.shutdown();
}

TEST(Runtime, GlobalIsOneWorkingRuntime) {
  Runtime& rt = Runtime::global();
  EXPECT_EQ(&rt, &Runtime::global());
  std::promise<void> ran;
  rt.spawn([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(patience), std::future_status::ready);
}

}  // namespace
}  // namespace orvex::runtime
