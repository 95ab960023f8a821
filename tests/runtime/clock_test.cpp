/*
 * Checks that the manual clock moves its steady and wall time together from a fixed start, and
 * that the shared system clock follows the real ones.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

namespace orvex::runtime {
namespace {

using namespace std::chrono;

TEST(ManualClock, StartsAtAFixedPointAndAdvancesBothClocks) {
  ManualClock clock;
  const auto steady = clock.now();
  EXPECT_EQ(clock.wall_now(), sys_days{year{2026} / January / 1});

  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - steady, 1500ms);
  EXPECT_EQ(clock.wall_now(), sys_days{year{2026} / January / 1} + 1500ms);

  ManualClock other;
  EXPECT_EQ(other.now(), steady) << "every manual clock starts at the same point";
}

TEST(SystemClock, FollowsTheRealClocks) {
  Clock& clock = system_clock();
  EXPECT_EQ(&clock, &system_clock());
  const auto before = steady_clock::now();
  EXPECT_GE(clock.now(), before);
  // The two wall readings are taken at slightly different moments, so a five-second margin stands
  // in for equality.
  EXPECT_LE(abs(clock.wall_now() - std::chrono::system_clock::now()), seconds(5));
}

}  // namespace
}  // namespace orvex::runtime
