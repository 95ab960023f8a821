// platform/process.hpp on Linux: the command line, the executable from /proc/self/exe and
// the Windows folder variables filled from HOME and the XDG folders. Called on the main
// thread at start, before other threads run.
#include "platform/process.hpp"

#include <cstdlib>
#include <system_error>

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

void fill_folder_variables() {
  const std::string home = env_or("HOME", "");
  if (home.empty()) return;
  set_if_unset("USERPROFILE", home);
  set_if_unset("LOCALAPPDATA", env_or("XDG_DATA_HOME", home + "/.local/share"));
  set_if_unset("APPDATA", env_or("XDG_CONFIG_HOME", home + "/.config"));
}

}  // namespace orvex::platform
