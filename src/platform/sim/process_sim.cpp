// platform/process.hpp on Linux: the command line, the executable from /proc/self/exe and
// the Windows folder variables filled from HOME and the XDG folders (set on the main thread
// at start, before other threads run); the process list from /proc, ending a process with
// SIGKILL and starting one (platform/sim/spawn.hpp; any thread).
#include "platform/process.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/sim/spawn.hpp"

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

// The Win32 error a Windows call gives where Linux reports `error`.
Win32Error win32_error_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

std::optional<std::uint32_t> pid_of(const std::string& name) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

// The executable's file name; a file replaced or deleted while it runs keeps its name.
std::optional<std::string> exe_file_of(const std::filesystem::path& proc_entry) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc_entry / "exe", ec);
  if (ec) return std::nullopt;
  std::string name = exe.filename().string();
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

// The process's HOME as its environment had it at start; empty when it has none. None
// when the environment cannot be read (another user's process).
std::optional<std::string> home_of(const std::filesystem::path& proc_entry) {
  std::ifstream in(proc_entry / "environ", std::ios::binary);
  if (!in) return std::nullopt;
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with("HOME=")) return entry.substr(5);
  return std::string();
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  // A user here is a profile: the processes running with this process's HOME (each
  // sandboxed profile is a user of its own, as it would be on Windows).
  const std::string home = env_or("HOME", "");
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_of(it->path().filename().string());
    if (!pid || home_of(it->path()) != home) continue;
    if (auto exe = exe_file_of(it->path())) out.push_back({*pid, std::move(*exe)});
  }
  return out;
}

// A signal carries no exit code: the process ends as killed, whatever `exit_code` says.
std::expected<void, Win32Error> terminate_process(std::uint32_t pid, std::uint32_t /*exit_code*/) {
  if (pid == 0) return std::unexpected(ERROR_INVALID_PARAMETER);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return std::unexpected(win32_error_of(errno));
  return {};
}

std::expected<void, Win32Error> start_process(const std::filesystem::path& exe, std::span<const std::string> args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (const int error = sim::spawn_detached(argv, sim::ProgramLookup::AsGiven); error != 0)
    return std::unexpected(win32_error_of(error));
  return {};
}

std::array<std::uint8_t, 2> executable_signature() { return {0x7F, 'E'}; }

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

void fill_folder_variables() {
  const std::string home = env_or("HOME", "");
  if (home.empty()) return;
  set_if_unset("USERPROFILE", home);
  set_if_unset("LOCALAPPDATA", env_or("XDG_DATA_HOME", home + "/.local/share"));
  set_if_unset("APPDATA", env_or("XDG_CONFIG_HOME", home + "/.config"));
}

}  // namespace orvex::platform
