/*
 * Runs real programs through run_command to check the captured streams, input, environment and
 * exit code, the kill on time-out, and the error when nothing can be started.
 */
#include "support/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, CapturesBothStreamsTheExitCodeStdinAndEnvironment) {
  // cat ends only once its stdin is closed, so reaching exit 3 also shows that the input was
  // ended.
  auto ran = run_command({"sh", "-c", "echo \"out $X\"; cat >&2; exit 3"}, {.input = "from stdin", .env = {{"X", "1"}}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "out 1\n");
  EXPECT_EQ(ran->err, "from stdin");
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_FALSE(ran->timed_out);
}

TEST(RunCommand, KillsAProgramThatOutlivesTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  auto ran = run_command({"sleep", "10"}, {.timeout = 200ms});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->signal, SIGKILL);
  EXPECT_FALSE(ran->exit_code);
  // Far below the ten seconds of sleep, yet generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunCommand, AMissingProgramIsAnError) {
  EXPECT_FALSE(run_command({"/nonexistent/program"}));
  EXPECT_FALSE(run_command({}));
}

}  // namespace
}  // namespace orvex::test
