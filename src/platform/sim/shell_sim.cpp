// platform/shell.hpp on the virtual desktop: addresses are recorded, and opened with
// xdg-open only when a developer asks. Any thread.
#include "platform/sim/shell_sim.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace orvex::platform::sim {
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
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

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

}  // namespace orvex::platform::sim

namespace orvex::platform {

std::intptr_t shell_open(std::string_view target) {
  auto& s = sim::shell();
  {
    std::lock_guard lock(s.mutex);
    if (s.next_failure) return *std::exchange(s.next_failure, std::nullopt);
    s.opened.emplace_back(target);
    if (s.opened.size() > sim::kMaxShellOpened) s.opened.pop_front();
  }
  if (sim::xdg_open_wanted() && !sim::start_xdg_open(std::string(target))) return SE_ERR_FNF;
  return 42;
}

}  // namespace orvex::platform
