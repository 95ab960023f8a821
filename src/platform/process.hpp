#pragma once
// The running process as the product sees it: its command line, its executable's
// path and the per-user folder variables; and the other processes it lists, ends and
// starts. Any thread.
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

// Sets USERPROFILE, LOCALAPPDATA and APPDATA from HOME and the XDG folders where they
// are unset (Windows always sets them); values already set are left alone.
void fill_folder_variables();

// A Win32 error code (GetLastError); its text is system_error_text(hresult_from_win32(code)).
using Win32Error = std::uint32_t;
inline constexpr Win32Error ERROR_FILE_NOT_FOUND = 2;
inline constexpr Win32Error ERROR_ACCESS_DENIED = 5;
inline constexpr Win32Error ERROR_INVALID_PARAMETER = 87;

// One running process as a process snapshot lists it (CreateToolhelp32Snapshot,
// Process32NextW): its id and its executable's file name ("Orvex.exe").
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_file;
};

// The processes of this user that can be seen, this one included. Here a user is a
// profile: the processes that run with this process's HOME.
std::vector<ProcessEntry> list_processes();

// OpenProcess(PROCESS_TERMINATE) and TerminateProcess: ends the process at once.
std::expected<void, Win32Error> terminate_process(std::uint32_t pid, std::uint32_t exit_code);

// CreateProcessW of `exe` with these arguments and no console window; the process and
// thread handles are closed at once and nothing waits for it. It inherits the environment.
std::expected<void, Win32Error> start_process(const std::filesystem::path& exe, std::span<const std::string> args);

// The first two bytes every executable file of this system starts with.
std::array<std::uint8_t, 2> executable_signature();

}  // namespace orvex::platform
