#pragma once
// Starting the file manager (explorer.exe) with its command-line arguments, as the library
// does to show a clip selected ("/select,{path}") or to open a folder. It is started
// without special creation flags and never waited for; the error is the start failure's
// text.
//
// Here the argument vector is recorded (platform/sim/file_manager_sim.hpp); the program
// named in ORVEX_FILE_MANAGER is started, else with a display the desktop's opener
// (ORVEX_SHELL_XDG_OPEN=0 records only). Any thread.
#include <expected>
#include <string>
#include <vector>

namespace orvex::platform {

std::expected<void, std::string> start_file_manager(std::vector<std::string> args);

}  // namespace orvex::platform
