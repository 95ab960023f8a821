#pragma once
// Starting a program from a stand-in without waiting for it, as the process, shell and
// file-manager stand-ins do: no shell, the environment inherited, no signal blocked and the
// default handling of the signals this process handles itself (as a program started from
// the shell would have). A small thread collects its exit status so that it leaves no
// zombie behind. Any thread.
#include "platform/sim/sim_only.hpp"

#include <string>
#include <vector>

namespace orvex::platform::sim {

enum class ProgramLookup { AsGiven, SearchPath };

// Starts argv[0] with the arguments `argv`; with SearchPath a name without '/' is looked
// up in PATH. Answers 0, or the errno of a start that failed (glibc reports a failed exec
// as the start's result).
int spawn_detached(const std::vector<std::string>& argv, ProgramLookup lookup);

// ORVEX_SHELL_XDG_OPEN=1: the developer wants addresses and folders opened with xdg-open.
bool xdg_open_wanted();

}  // namespace orvex::platform::sim
