// See spawn.hpp.
#include "platform/sim/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "runtime/env.hpp"
#include "runtime/thread.hpp"

extern char** environ;

namespace orvex::platform::sim {
namespace {

// Owns the spawn attributes for one start, and is not copyable because the destructor releases
// them.
struct SpawnAttributes {
  posix_spawnattr_t attr{};
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so without the empty one the program would start with whatever
    // the calling thread has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets handlers by itself but keeps ignored signals ignored; these four are set back to
    // their default either way.
    for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn disregards both sets.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

namespace {

// How long an opener's exit status is waited for.
constexpr auto kOpenerVerdict = std::chrono::seconds(5);

// Starts argv; its wait status goes to `status` when it ends (it is never waited for here).
int spawn_reaped(const std::vector<std::string>& argv, ProgramLookup lookup,
                 std::shared_ptr<std::promise<int>> status) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the cast only meets the char*
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = 0;
  const auto spawn = lookup == ProgramLookup::SearchPath ? ::posix_spawnp : ::posix_spawn;
  if (const int error = spawn(&pid, args[0], nullptr, &attributes.attr, args.data(), environ); error != 0) return error;
  auto reaper = runtime::Thread::start({"orvex-reaper"}, [pid, status = std::move(status)] {
    int wait_status = 0;
    // -1 does not satisfy WIFEXITED, so open_with_desktop reports a failed wait as an abnormal
    // end.
    if (::waitpid(pid, &wait_status, 0) != pid) wait_status = -1;
    // The shared pointer keeps the promise alive here even when open_with_desktop has stopped
    // waiting and returned.
    if (status) status->set_value(wait_status);
  });
  // Detached, so the caller does not wait for the program's end. The result is 0 even without a
  // reaper, because the program has already started.
  if (reaper) reaper->detach();
  return 0;
}

}  // namespace

int spawn_detached(const std::vector<std::string>& argv, ProgramLookup lookup) {
  return spawn_reaped(argv, lookup, nullptr);
}

bool desktop_opener_wanted() {
  const auto wanted = runtime::env_text("ORVEX_SHELL_XDG_OPEN");
  // An explicit 1 or 0 overrides the display; other values count as unset.
  if (wanted == "1") return true;
  if (wanted == "0") return false;
  return !runtime::env_text("DISPLAY").empty() || !runtime::env_text("WAYLAND_DISPLAY").empty();
}

std::optional<OpenerFailure> open_with_desktop(const std::string& target, Verdict verdict) {
  const std::vector<std::string> openers[] = {{"xdg-open", target}, {"gio", "open", target}};
  int error = ENOENT;
  for (const auto& argv : openers) {
    auto status = std::make_shared<std::promise<int>>();
    auto exit = status->get_future();
    error = spawn_reaped(argv, ProgramLookup::SearchPath, status);
    if (error == ENOENT) continue;  // not installed: the next one
    // Only a missing program leads to the next opener. Another start error, such as EACCES, ends
    // the search and is reported below.
    if (error != 0) break;
    if (verdict == Verdict::Skip || exit.wait_for(kOpenerVerdict) != std::future_status::ready) return std::nullopt;
    const int wait_status = exit.get();
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
    // An opener that ran and refused is final: gio is not tried after xdg-open exits with, say, 3.
    if (WIFEXITED(wait_status))
      return OpenerFailure{false, fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(wait_status))};
    return OpenerFailure{false, fmt::format("{} ended abnormally", argv[0])};
  }
  // Reached only when no opener started; ENOENT here means that both were missing.
  return OpenerFailure{error == ENOENT,
                       fmt::format("no desktop opener (xdg-open, gio): {}", std::system_category().message(error))};
}

}  // namespace orvex::platform::sim
