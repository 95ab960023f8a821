// platform/file_manager.hpp on the virtual desktop: every start is recorded; the opener
// program the developer chose, else with a display the desktop's opener, is started with
// the folder to show (the selected file's folder for "/select,"), without a shell. Any
// thread.
#include "platform/sim/file_manager_sim.hpp"

#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/sim/spawn.hpp"
#include "runtime/env.hpp"

namespace orvex::platform::sim {
namespace {

constexpr std::size_t kMaxStarts = 256;

struct Starts {
  std::mutex mutex;
  std::deque<std::vector<std::string>> list;
};

Starts& starts() {
  static Starts s;
  return s;
}

// The folder explorer.exe would show for its arguments.
std::string folder_to_show(const std::vector<std::string>& args) {
  if (args.empty()) return ".";
  std::string_view arg = args.front();
  if (arg.starts_with("/select,")) return std::filesystem::path(arg.substr(8)).parent_path().string();
  return std::string(arg);
}

}  // namespace

std::vector<std::vector<std::string>> file_manager_starts() {
  auto& s = starts();
  std::lock_guard lock(s.mutex);
  return {s.list.begin(), s.list.end()};
}

}  // namespace orvex::platform::sim

namespace orvex::platform {

std::expected<void, std::string> start_file_manager(std::vector<std::string> args) {
  auto program = runtime::env_text("ORVEX_FILE_MANAGER");
  std::string folder = sim::folder_to_show(args);
  {
    auto& s = sim::starts();
    std::lock_guard lock(s.mutex);
    s.list.push_back(std::move(args));
    if (s.list.size() > sim::kMaxStarts) s.list.pop_front();
  }
  if (program.empty()) {
    if (!sim::desktop_opener_wanted()) return {};
    // Started, never waited for: only an opener that cannot start is an error.
    if (auto failure = sim::open_with_desktop(folder, sim::Verdict::Skip)) return std::unexpected(std::move(failure->text));
    return {};
  }
  if (int error = sim::spawn_detached({program, folder}, sim::ProgramLookup::SearchPath); error != 0)
    return std::unexpected(std::system_category().message(error));
  return {};
}

}  // namespace orvex::platform
