// Preloaded into a program by a process test: a disk that takes seconds to flush, as one
// busy with other writes does. fsync and fdatasync of a file under the folder named by
// ORVEX_TEST_SLOW_FLUSH_DIR wait ORVEX_TEST_SLOW_FLUSH_MS first, then flush; any other file
// is flushed at once. Any thread; keeps no state.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

void wait_if_slow(int fd) noexcept {
  const char* dir = std::getenv("ORVEX_TEST_SLOW_FLUSH_DIR");
  const char* ms = std::getenv("ORVEX_TEST_SLOW_FLUSH_MS");
  if (!dir || !*dir || !ms) return;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return;
  const std::string_view path(target, static_cast<std::size_t>(n));
  const std::string folder = std::string(dir) + "/";
  if (!path.starts_with(folder)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
}

}  // namespace

extern "C" int fsync(int fd) {
  wait_if_slow(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  wait_if_slow(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
