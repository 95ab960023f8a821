/*
 * Keeps a bounded record of the targets passed to the shell and, if an environment variable asks
 * for it, also starts xdg-open. The record and a one-shot failure code share one process-wide
 * object, guarded by its mutex.
 */
#include "platform/shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace orvex::platform {
namespace {

struct Shell {
  std::mutex mutex;
  std::deque<std::string> opened;
  std::optional<std::intptr_t> next_failure;
};

Shell& shell() {
  static Shell s;
  return s;
}

// Only the exact value "1" turns launching on; unset or "true" leaves recording alone.
bool xdg_open_wanted() {
  const char* value = std::getenv("ORVEX_SHELL_XDG_OPEN");
  return value != nullptr && std::string_view(value) == "1";
}

// Starts xdg-open with the target as its one argument (no shell) and reaps it in the
// background; the caller does not wait for it.
bool start_xdg_open(const std::string& target) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // Without this wait the finished child would stay a zombie while the process runs.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

std::intptr_t shell_open(std::string_view target) {
  auto& s = shell();
  {
    std::lock_guard lock(s.mutex);
    // The exchange clears the code, so it fails one call, whose target is not recorded.
    if (s.next_failure) return *std::exchange(s.next_failure, std::nullopt);
    s.opened.emplace_back(target);
    if (s.opened.size() > kMaxShellOpened) s.opened.pop_front();
  }
  // Runs after the lock is released; a target that fails to start is already recorded.
  if (xdg_open_wanted() && !start_xdg_open(std::string(target))) return SE_ERR_FNF;
  return 42;
}

std::vector<std::string> shell_opened() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  return {s.opened.begin(), s.opened.end()};
}

void fail_next_shell_open(std::intptr_t code) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  s.next_failure = code;
}

}  // namespace orvex::platform
