#pragma once
// Runs a program for a test: an argv vector (no shell), stdout and stderr captured,
// a bounded wait that kills the program on time-out, and how it ended.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::test {

struct CommandOptions {
  std::chrono::milliseconds timeout{30000};
  std::string input;  // written to stdin, which is then closed
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::optional<std::filesystem::path> cwd;
};

struct CommandResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // none when ended by a signal
  std::optional<int> signal;
  bool timed_out = false;  // killed with SIGKILL after the time-out

  bool ok() const { return exit_code == 0; }
};

// argv[0] is looked up in PATH. The error is for failures to start it.
std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv,
                                                      const CommandOptions& options = {});

}  // namespace orvex::test
