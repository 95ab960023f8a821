// platform/shell.hpp on the virtual desktop: addresses are recorded, and opened with
// xdg-open only when a developer asks. Any thread.
#include "platform/sim/shell_sim.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/sim/spawn.hpp"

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
  // xdg-open gets the target as its one argument; nothing waits for it.
  if (sim::xdg_open_wanted() &&
      sim::spawn_detached({"xdg-open", std::string(target)}, sim::ProgramLookup::SearchPath) != 0)
    return SE_ERR_FNF;
  return 42;
}

}  // namespace orvex::platform
