#pragma once
// The shell-link stand-in's files: a saved link is a JSON record, {"shell_link": 1,
// "target", "working_directory", "arguments", "description", "icon": {"path", "index"}},
// written under a temporary name and renamed into place. Tests read it back here. Any thread.
#include "platform/sim/sim_only.hpp"

#include <expected>
#include <filesystem>
#include <string>

#include "platform/shell_link.hpp"

namespace orvex::platform::sim {

struct ShellLinkRecord {
  std::string target;
  std::string working_directory;
  std::string arguments;
  std::string description;
  std::string icon_path;
  int icon_index = 0;

  bool operator==(const ShellLinkRecord&) const = default;
};

// The link saved in `file`, or why it cannot be read as one.
std::expected<ShellLinkRecord, std::string> read_shell_link(const std::filesystem::path& file);

}  // namespace orvex::platform::sim
