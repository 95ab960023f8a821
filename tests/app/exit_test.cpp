// How the process ends: clip writes in flight are drained, and a signal takes the same way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "framework/test/test_host.hpp"
#include "runtime/drain_group.hpp"

namespace orvex::app {
namespace {

std::filesystem::path scratch_file() {
  const auto path = std::filesystem::temp_directory_path() / ("orvex-exit-" + std::to_string(getpid()) + ".bin");
  std::filesystem::remove(path);
  return path;
}

// A clip write in flight: it ends 300 ms from now with a complete file at `path`.
void start_clip_write(const std::filesystem::path& path) {
  auto guard = runtime::clip_writes().enter();
  if (!guard) _exit(3);
  std::thread([path, g = std::move(*guard)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');
    auto done = std::move(g);
  }).detach();
}

// Runs `child` in a forked process and checks that it exits with `code` after the clip
// write it started has completed its file.
template <class F>
void expect_exit_after_write(const std::filesystem::path& path, int code, F child) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), code);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
  std::filesystem::remove(path);
}

// Exit waits for a clip write that is still in flight, so the file is complete.
TEST(Exit, WaitsForClipWritesInFlightBeforeEnding) {
  const auto path = scratch_file();
  expect_exit_after_write(path, 7, [&] {
    start_clip_write(path);
    exit_process(7);
  });
}

// A host that, once attached, starts a clip write and has the process sent SIGTERM.
class TerminatedHost final : public framework::test::TestHost {
 public:
  explicit TerminatedHost(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> attach(framework::App& app) override {
    start_clip_write(path_);
    kill(getpid(), SIGTERM);
    return TestHost::attach(app);
  }

 private:
  std::filesystem::path path_;
};

// SIGTERM ends the whole program as closing "main" does: code 0, writes drained.
TEST(Exit, SigtermEndsTheProgramWithCodeZeroAfterTheWriteInFlight) {
  const auto path = scratch_file();
  expect_exit_after_write(path, 0, [&] {
    Startup startup{build_app_context, [&]() -> std::expected<std::unique_ptr<framework::Host>, std::string> {
                      return std::make_unique<TerminatedHost>(path);
                    }};
    exit_process(run(startup));
  });
}

}  // namespace
}  // namespace orvex::app
