// platform/process.hpp on Linux: the command line, the executable from /proc/self/exe,
// the Windows folder variables filled from HOME and the XDG folders, and starting a
// program detached. init_process is called on the main thread at start, before other
// threads run; start_detached from any thread.
#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "runtime/thread.hpp"

extern char** environ;

namespace orvex::platform {
namespace {

std::vector<std::string>& args_storage() {
  static std::vector<std::string> args;
  return args;
}

std::optional<std::filesystem::path>& exe_storage() {
  static std::optional<std::filesystem::path> exe;
  return exe;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

void set_if_unset(const char* name, const std::string& value) {
  if (std::getenv(name) == nullptr && !value.empty()) setenv(name, value.c_str(), 0);
}

}  // namespace

void init_process(int argc, char** argv) {
  auto& args = args_storage();
  args.clear();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  exe_storage() = ec ? std::nullopt : std::optional(exe);
  fill_folder_variables();
}

std::span<const std::string> command_line_args() { return args_storage(); }

const std::optional<std::filesystem::path>& current_exe() { return exe_storage(); }

namespace {

// The child starts with no signal blocked and the default handling of the signals this
// process handles itself, as a program started from the shell would.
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
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::expected<void, std::string> start_detached(const std::filesystem::path& exe, std::span<const std::string> args) {
  std::vector<std::string> owned{exe.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its result.
  const int error = posix_spawn(&pid, owned.front().c_str(), nullptr, &attributes.attr, argv.data(), environ);
  if (error != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(error), error));
  // Nothing waits for the program; a small thread collects its exit status so that it
  // leaves no zombie behind while this process runs on.
  auto reaper = runtime::Thread::start({"orvex-reaper"}, [pid] { ::waitpid(pid, nullptr, 0); });
  if (reaper) reaper->detach();
  return {};
}

std::array<std::uint8_t, 2> executable_signature() { return {0x7F, 'E'}; }

void fill_folder_variables() {
  const std::string home = env_or("HOME", "");
  if (home.empty()) return;
  set_if_unset("USERPROFILE", home);
  set_if_unset("LOCALAPPDATA", env_or("XDG_DATA_HOME", home + "/.local/share"));
  set_if_unset("APPDATA", env_or("XDG_CONFIG_HOME", home + "/.config"));
}

}  // namespace orvex::platform
