// See spawn.hpp.
#include "platform/sim/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "runtime/env.hpp"
#include "runtime/thread.hpp"

extern char** environ;

namespace orvex::platform::sim {
namespace {

struct SpawnAttributes {
  posix_spawnattr_t attr{};
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

int spawn_detached(const std::vector<std::string>& argv, ProgramLookup lookup) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = 0;
  const auto spawn = lookup == ProgramLookup::SearchPath ? ::posix_spawnp : ::posix_spawn;
  if (const int error = spawn(&pid, args[0], nullptr, &attributes.attr, args.data(), environ); error != 0) return error;
  auto reaper = runtime::Thread::start({"orvex-reaper"}, [pid] { ::waitpid(pid, nullptr, 0); });
  if (reaper) reaper->detach();
  return 0;
}

bool xdg_open_wanted() { return runtime::env_text("ORVEX_SHELL_XDG_OPEN") == "1"; }

}  // namespace orvex::platform::sim
