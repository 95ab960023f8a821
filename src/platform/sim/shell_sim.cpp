// platform/shell.hpp on the virtual desktop: addresses are recorded, and opened with the
// desktop's opener when there is a display (see desktop_opener_wanted). Without a display
// nothing can open them: the answer is a failure, unless recording only was asked for
// (ORVEX_SHELL_XDG_OPEN=0). Any thread; the call waits for the opener's verdict (a few
// seconds at most).
#include "platform/sim/shell_sim.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/sim/spawn.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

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
  if (!sim::desktop_opener_wanted()) {
    if (runtime::env_text("ORVEX_SHELL_XDG_OPEN") == "0") return 42;  // recorded only, as asked
    log::warn(log::target::platform, "nothing can open {}: there is no display", target);
    return SE_ERR_NOASSOC;
  }
  const auto failure = sim::open_with_desktop(std::string(target), sim::Verdict::Await);
  if (!failure) return 42;
  log::warn(log::target::platform, "the desktop did not open {}: {}", target, failure->text);
  return failure->missing ? SE_ERR_FNF : SE_ERR_NOASSOC;
}

}  // namespace orvex::platform
