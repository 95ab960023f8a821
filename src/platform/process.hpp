#pragma once
// The running process as the product sees it: its command line, its executable's
// path and the per-user folder variables.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex::platform {

// Call first thing in main: keeps the arguments, reads the executable's path once
// (the file may be renamed later by an update) and fills the folder variables.
void init_process(int argc, char** argv);

// The arguments after the program's own name.
std::span<const std::string> command_line_args();

// The executable's path as it was at start; none when it could not be read.
const std::optional<std::filesystem::path>& current_exe();

// Starts the program at `exe` with `args` (after its own name) and the environment of
// this process, without a console, without waiting and without keeping its handles. Fails
// with the system's text when the program cannot be started. Any thread.
std::expected<void, std::string> start_detached(const std::filesystem::path& exe, std::span<const std::string> args);

// The first two bytes every executable file of this system starts with.
std::array<std::uint8_t, 2> executable_signature();

// Sets USERPROFILE, LOCALAPPDATA and APPDATA from HOME and the XDG folders where they
// are unset (Windows always sets them); values already set are left alone.
void fill_folder_variables();

}  // namespace orvex::platform
