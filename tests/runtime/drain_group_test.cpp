/*
 * Checks that closing a DrainGroup refuses new entries and waits, up to a limit, for the guards
 * already handed out. Guards come from enter, count as in flight until destroyed, and can be moved
 * to another thread. close_and_wait returns true once the count reaches zero and false when the
 * time runs out first.
 */
#include "runtime/drain_group.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvex::runtime {
namespace {

using namespace std::chrono_literals;

TEST(DrainGroup, WaitEndsWhenTheLastGuardGoes) {
  DrainGroup group;
  auto first = group.enter();
  auto second = group.enter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(group.in_flight(), 2u);

  std::thread writer([a = std::move(*first), b = std::move(*second)]() mutable {
    std::this_thread::sleep_for(20ms);
    { auto done = std::move(a); }
    // One guard is still held during this second pause, so a wait that ended at the first release
    // would leave in_flight at 1.
    std::this_thread::sleep_for(20ms);
    { auto done = std::move(b); }
  });
  first.reset();  // moved-from guards leave nothing behind
  second.reset();
  EXPECT_TRUE(group.close_and_wait(5s));
  EXPECT_EQ(group.in_flight(), 0u);
  writer.join();
}

TEST(DrainGroup, WaitGivesUpAtTheLimitWhileAGuardIsHeld) {
  DrainGroup group;
  auto guard = group.enter();
  ASSERT_TRUE(guard);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(group.close_and_wait(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
  // Giving up does not release the guard: it still counts after the failed wait.
  EXPECT_EQ(group.in_flight(), 1u);
}

TEST(DrainGroup, ClosedGroupAdmitsNothing) {
  DrainGroup group;
  EXPECT_FALSE(group.closed());
  EXPECT_TRUE(group.close_and_wait(0ms)) << "nothing in flight";
  EXPECT_TRUE(group.closed());
  EXPECT_FALSE(group.enter().has_value());
  EXPECT_EQ(group.in_flight(), 0u);
}

TEST(DrainGroup, ClipWritesIsOneProcessWideGroup) {
  EXPECT_EQ(&clip_writes(), &clip_writes());
  auto guard = clip_writes().enter();
  ASSERT_TRUE(guard);
  // The count of exactly one relies on no other guard of this shared group being held in the
  // process.
  EXPECT_EQ(clip_writes().in_flight(), 1u);
}

}  // namespace
}  // namespace orvex::runtime
