// See run_files.hpp.
#include "runtime/run_files.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace orvex::runtime {
namespace {

// The process id a file name of this kind carries, or none.
std::optional<pid_t> pid_in_name(std::string_view file, const RunFileName& name) {
  if (!file.starts_with(name.prefix)) return std::nullopt;
  file.remove_prefix(name.prefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), pid);
  // With the prefix "run-", "run-412.sock" gives 412 and leaves ".sock" to check. Zero and
  // negative numbers are refused because kill() takes them as process groups.
  if (error != std::errc() || end == file.data() || pid <= 0) return std::nullopt;
  if (!name.rest_matches(file.substr(static_cast<std::size_t>(end - file.data())))) return std::nullopt;
  return pid;
}

}  // namespace

// Signal 0 only tests for existence. A refusal (EPERM, another user's process) still means it
// runs.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::vector<std::filesystem::path> remove_files_of_ended_runs(const std::filesystem::path& folder,
                                                              const RunFileName& name) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // A failure to open or advance ends the walk without throwing; what was removed so far is still
  // answered.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_in_name(it->path().filename().string(), name);
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a regular file does not count as one.
    if (!pid || it->symlink_status(kind_ec).type() != name.type || process_runs(*pid)) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace orvex::runtime
