#pragma once
// Opening a document or an address with the shell (ShellExecuteW, verb "open", shown
// normally). As on Windows the result is a number: above 32 on success, else the error.
//
// Here the address is recorded (platform/sim/shell_sim.hpp) and, with a display, opened
// with the desktop's opener (xdg-open, gio open; ORVEX_SHELL_XDG_OPEN=0 records only).
// Without a display nothing opens it: SE_ERR_NOASSOC, unless ORVEX_SHELL_XDG_OPEN=0.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::platform {

inline constexpr std::intptr_t SE_ERR_FNF = 2;       // the program to open it was not found
inline constexpr std::intptr_t SE_ERR_NOASSOC = 31;  // no program could open it

std::intptr_t shell_open(std::string_view target);

}  // namespace orvex::platform
