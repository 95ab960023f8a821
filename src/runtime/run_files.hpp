#pragma once
// Files a run of the program names after its process id (a control socket, a sign-in page)
// and the removal of those whose run has ended: a run killed or cut off leaves them behind,
// and the next run removes them at its start. Only files of a process id that no longer runs
// go; a run still going (this one, another copy) keeps its own. Stateless; any thread.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace orvex::runtime {

// Whether a process with this id runs now (as any user).
bool process_runs(pid_t pid);

// A kind of file named `prefix` + a process id + a rest that `rest_matches` accepts, of the
// file type `type`.
struct RunFileName {
  std::string_view prefix;
  std::function<bool(std::string_view rest)> rest_matches;
  std::filesystem::file_type type = std::filesystem::file_type::regular;
};

// Removes the files of `folder` of that kind whose process no longer runs; answers the
// ones removed. A folder that cannot be read removes nothing.
std::vector<std::filesystem::path> remove_files_of_ended_runs(const std::filesystem::path& folder,
                                                              const RunFileName& name);

}  // namespace orvex::runtime
