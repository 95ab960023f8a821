#pragma once
// Starting a program from a stand-in without waiting for it, as the process, shell and
// file-manager stand-ins do: no shell, the environment inherited, no signal blocked and the
// default handling of the signals this process handles itself (as a program started from
// the shell would have). A small thread collects its exit status so that it leaves no
// zombie behind. Any thread.
#include "platform/sim/sim_only.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvex::platform::sim {

enum class ProgramLookup { AsGiven, SearchPath };

// Starts argv[0] with the arguments `argv`; with SearchPath a name without '/' is looked
// up in PATH. Answers 0, or the errno of a start that failed (glibc reports a failed exec
// as the start's result).
int spawn_detached(const std::vector<std::string>& argv, ProgramLookup lookup);

// Whether addresses and folders are opened with the desktop's own opener: with a display
// (DISPLAY or WAYLAND_DISPLAY set) unless ORVEX_SHELL_XDG_OPEN=0; always with
// ORVEX_SHELL_XDG_OPEN=1.
bool desktop_opener_wanted();

// Opens `target` with the desktop's opener: xdg-open, else `gio open` when xdg-open is not
// installed. With `Verdict::Await` it waits for the opener's exit a few seconds at most
// (one still running by then is taken as opening it: some stay with the program they
// started); with `Verdict::Skip` a started opener is enough. Answers nothing, or why it
// failed ("xdg-open exited with status 3", the start's system error), `missing` when no
// opener is installed.
enum class Verdict { Await, Skip };
struct OpenerFailure {
  bool missing = false;
  std::string text;
};
std::optional<OpenerFailure> open_with_desktop(const std::string& target, Verdict verdict);

}  // namespace orvex::platform::sim
