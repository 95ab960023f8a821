#pragma once
// Running a helper program to completion: an argument vector (never a shell), text fed
// on standard input, standard output and error read together (no deadlock however much
// either side writes), a time-out after which the program is killed. The program runs in
// a session of its own, with no terminal, and is not left behind: not at its time-out, and
// not when the process exits (end_helper_programs). Any thread; blocks for up to the
// time-out, so callers run it on the blocking pool.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::runtime {

struct ProcessResult {
  std::optional<int> exit_code;  // none when the program ended by a signal or was killed
  std::string out;               // everything it wrote to standard output
  std::string err;               // everything it wrote to standard error
  bool timed_out = false;        // killed because the time-out passed
  bool ended_at_exit = false;    // killed because the process is exiting

  bool ok() const { return exit_code == 0; }
};

// argv[0] is the program's path (looked up in PATH when it holds no '/'). Standard input
// gets `stdin_text` and is then closed. The error is for a program that cannot be started
// or pipes that cannot be made.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::string_view stdin_text,
                                                      std::chrono::milliseconds timeout);

// What run_process answers for a program it no longer starts once exit has begun.
inline constexpr std::string_view kHelpersEndedText = "Orvex is closing";

// For the exit: kills every running program's process group (with whatever it started)
// and starts no more; their runs answer ended_at_exit. The work they did for a user who
// closed the program (an upload, a sign-in call) would reach no one.
void end_helper_programs();
// True once end_helper_programs has run.
bool helper_programs_ended();

}  // namespace orvex::runtime
