// The process harness itself: a sanitizer report the program writes, even on its way out
// after SIGTERM, fails the test, and the sanitizer options reach the program. Test thread only.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "process/harness.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the program has written `text` to its standard output.
bool wait_output(const AppProcess& app, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (app.out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProcessHarness, FindsTheLineOfEachSanitizerReport) {
  const std::pair<const char*, const char*> cases[] = {
      {"log\n==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\nmore",
       "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x1"},
      {"src/a.cpp:3:9: runtime error: signed integer overflow", "src/a.cpp:3:9: runtime error: signed integer overflow"},
      {"x\nWARNING: ThreadSanitizer: data race (pid=4)\n", "WARNING: ThreadSanitizer: data race (pid=4)"},
      {"==9==ERROR: LeakSanitizer: detected memory leaks", "==9==ERROR: LeakSanitizer: detected memory leaks"},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(sanitizer_report(output), line) << output;
  EXPECT_EQ(sanitizer_report("[info] started\n[warn] AddressSanitizer is not on\n"), std::nullopt);
}

TEST(ProcessHarness, AReportWrittenOnTheWayOutAfterSigtermFailsTheTest) {
  // Like a leak check at exit: the report appears only when the program may end by itself.
  EXPECT_NONFATAL_FAILURE(
      {
        AppProcess app({.args = {"-c",
                                 "trap 'echo \"==1==ERROR: LeakSanitizer: detected memory leaks\" >&2; "
                                 "exit 0' TERM; echo ready; while :; do sleep 0.05; done"},
                        .binary = "/bin/sh"});
        EXPECT_TRUE(wait_output(app, "ready"));
      },
      "ERROR: LeakSanitizer: detected memory leaks");
}

TEST(ProcessHarness, TheSanitizerOptionsReachTheProgram) {
  const char* before = std::getenv("UBSAN_OPTIONS");
  const std::string saved = before ? before : "";
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  AppProcess app({.args = {"-c", "echo \"options=$UBSAN_OPTIONS\"; sleep 30"}, .binary = "/bin/sh"});
  EXPECT_TRUE(wait_output(app, "options=print_stacktrace=1")) << app.out();
  if (before) setenv("UBSAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("UBSAN_OPTIONS");
}

}  // namespace
}  // namespace orvex::test
