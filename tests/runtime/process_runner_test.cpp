// The process runner against real programs: argument vectors, input, both outputs at
// once, exit codes, programs that are missing, slow or deaf to their input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/process_runner.hpp"

namespace orvex::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, PassesArgumentsVerbatimAndFeedsInput) {
  // No shell sees the arguments: quotes, $() and ; arrive as written.
  auto r = run_process({"/usr/bin/printf", "%s|%s", "$(id -u); ls", "a b"}, "", 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "$(id -u); ls|a b");

  auto cat = run_process({"cat"}, "line one\nline two", 10s);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "line one\nline two");
  EXPECT_EQ(cat->exit_code, 0);
}

TEST(ProcessRunner, ReadsLargeOutputOnBothStreamsWhileFeedingLargeInput) {
  // Each stream exceeds a pipe's buffer before the program reads its input: reading one
  // stream at a time, or writing all input first, would deadlock.
  const std::string input(3 << 20, 'x');
  auto r = run_process({"sh", "-c", "head -c 2000000 /dev/zero; head -c 1500000 /dev/zero >&2; wc -c; exit 3"}, input,
                       30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->err.size(), 1500000u);
  ASSERT_GE(r->out.size(), 2000000u);
  EXPECT_EQ(r->out.substr(2000000), std::to_string(input.size()) + "\n");
}

TEST(ProcessRunner, ProgramThatIgnoresItsInputDoesNotRaiseSigpipe) {
  auto r = run_process({"true"}, std::string(4 << 20, 'y'), 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok());
}

TEST(ProcessRunner, KillsAProgramThatOutlivesTheTimeOutWithItsChildren) {
  auto r = run_process({"sh", "-c", "sleep 30 & echo started; wait"}, "", 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->out, "started\n");
}

TEST(ProcessRunner, ReportsProgramsThatCannotStart) {
  auto missing = run_process({"/nonexistent/orvex-helper"}, "", 5s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/orvex-helper: No such file or directory"), std::string::npos);
  EXPECT_FALSE(run_process({}, "", 5s));
}

TEST(ProcessRunner, ProgramLeadsASessionOfItsOwn) {
  // A session leader without a terminal: nothing it starts can reach ours. Field 6 of
  // /proc/<pid>/stat is the session id.
  auto r = run_process({"sh", "-c", "cut -d' ' -f6 /proc/$$/stat; echo $$"}, "", 5s);
  ASSERT_TRUE(r);
  const auto lines = r->out;
  const auto newline = lines.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(lines.substr(0, newline + 1), lines.substr(newline + 1));
}

}  // namespace
}  // namespace orvex::runtime
