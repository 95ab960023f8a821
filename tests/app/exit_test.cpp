#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "runtime/drain_group.hpp"

namespace orvex::app {
namespace {

// Exit waits for a clip write that is still in flight, so the file is complete.
TEST(Exit, WaitsForClipWritesInFlightBeforeEnding) {
  const auto path = std::filesystem::temp_directory_path() / ("orvex-exit-" + std::to_string(getpid()) + ".bin");
  std::filesystem::remove(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = runtime::clip_writes().enter();
    if (!guard) _exit(3);
    std::thread([&path, g = std::move(*guard)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');
      auto done = std::move(g);
    }).detach();
    exit_process(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvex::app
