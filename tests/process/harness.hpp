#pragma once
// Runs the real application binary for process tests: its own process group, a
// sandboxed environment (HOME, the Windows folder variables and XDG_* inside a fresh
// temporary folder, plus the sanitizer options of the test's own environment), the http
// host on an ephemeral port with its test endpoints on, and the run file it writes. At
// teardown the group gets SIGTERM, then SIGKILL after a bounded wait, and a sanitizer
// report in the program's output fails the test. Every wait is bounded. Used from the
// test's thread only.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::test {

// The binary under test (set by CMake).
std::filesystem::path app_binary();

// The line of `output` where a sanitizer report starts (AddressSanitizer, UndefinedBehavior-
// Sanitizer, ThreadSanitizer, LeakSanitizer), or none.
std::optional<std::string> sanitizer_report(std::string_view output);

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string headers;
};

class AppProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    // Added to (or replacing) the sandbox's. ORVEX_RUN_FILE set empty: the program writes
    // its default run file, $XDG_RUNTIME_DIR/orvex/http-<pid>.json, and that one is read.
    std::map<std::string, std::string> env;
    // Copy the binary into the sandbox under this file name and run the copy.
    std::optional<std::string> copy_as;
    // Leave update copies (<exe>.old and <exe>.new) beside the file run.
    bool leftovers = false;
    // Another program to run in the sandbox (none: the application binary).
    std::optional<std::filesystem::path> binary;
  };

  explicit AppProcess(Options options);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The file that was run (the copy, when there is one).
  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& sandbox() const { return sandbox_; }
  pid_t pid() const { return pid_; }

  // The exit code once the process has ended within the limit; none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();

  // The run file, read once it is complete (bounded wait); fails the test otherwise.
  const nlohmann::json& run_file();
  std::string origin();

  // Requests with the token header (curl), and the tool endpoints.
  HttpResponse get(const std::string& path);
  HttpResponse post(const std::string& path, const std::string& body);
  HttpResponse invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json windows();
  std::optional<nlohmann::json> window(const std::string& label);
  // Polls the window list until `ready` holds (bounded: a program starting on two loaded
  // cores has taken over 10 s to show its windows).
  bool wait_windows(const std::function<bool(const nlohmann::json&)>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Polls the replay status until the buffer holds at least `gops` groups of pictures, the
  // open one counted (bounded: an encoder on a loaded machine starts late). A save asked
  // before the first group finds nothing to write.
  [[nodiscard]] bool wait_buffered(std::uint64_t gops, std::chrono::milliseconds limit = std::chrono::seconds(120));

  // What the process wrote so far.
  std::string out() const;
  std::string err() const;

 private:
  void spawn(const Options& options);
  void stop();

  std::filesystem::path sandbox_;
  std::filesystem::path exe_;
  std::filesystem::path run_file_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::optional<nlohmann::json> run_file_;
};

// For a test that does not exercise the engine: writes a virtual desktop of one monitor with
// changing content, an NVIDIA adapter and no window to `file`, and answers the environment
// entry that names it. On the built-in desktop a game is in front, and the overlay's watcher
// would arm the buffer (an encoder at 1080p60 in every such process).
std::pair<std::string, std::string> quiet_desktop(const std::filesystem::path& file);
// The same, in a file of this process's own in the temporary folder.
std::pair<std::string, std::string> quiet_desktop();
// Any virtual desktop (the JSON of ORVEX_SIM_DESKTOP), written to a file of this process's
// own in the temporary folder named after `name`; answers the environment entry.
std::pair<std::string, std::string> sim_desktop(const nlohmann::json& desktop, const std::string& name);

// The names of the process's threads (as the kernel keeps them: 15 bytes at most), sorted.
std::vector<std::string> thread_names(pid_t pid);

// One connection to the virtual desktop's control socket, kept open: a request sent on it
// reaches the program at once, with no new connection (which a flood of descriptors would
// hold in the listen queue) and no helper process (whose start-up would blur a timing).
// Answers are read with a bound. Used from one thread.
class ControlLine {
 public:
  explicit ControlLine(const std::string& path);
  ~ControlLine();
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;

  // The answer to one message; null when none came.
  nlohmann::json ask(const nlohmann::json& message);

 private:
  int fd_;
  std::string pending_;
};

// curl with an argument vector (no shell), bounded. A command's answer waits for its work
// (an engine's start waits for its encoder): on two loaded cores that took over 10 s.
HttpResponse curl(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace orvex::test
