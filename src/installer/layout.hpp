#pragma once
// Where the installed application lives: the install folder under the user's local
// application data, the installed executable, the two shortcut files, and the one way
// paths are compared. Read from the environment on each call; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::installer {

inline constexpr std::string_view kInstallFolderName = "Orvex";
inline constexpr std::string_view kExeName = "Orvex.exe";
inline constexpr std::string_view kShortcutName = "Orvex.lnk";

// LOCALAPPDATA\Orvex when LOCALAPPDATA is set, valid Unicode and not blank after trimming
// (used untrimmed); none otherwise.
std::optional<std::filesystem::path> local_install_dir();
// local_install_dir(), else Orvex in the system's temporary folder. Never fails.
std::filesystem::path get_install_dir();
// Whether `dir` is a folder (not a link to one) of this user that no other user may write
// to: the test for the fallback folder in the shared temporary folder.
bool is_private_folder(const std::filesystem::path& dir);
// "{dir} is not a private folder of this user".
std::string not_private_text(const std::filesystem::path& dir);
// The install folder joined with Orvex.exe.
std::filesystem::path get_installed_exe_path();

struct ShortcutPaths {
  std::optional<std::filesystem::path> desktop;     // USERPROFILE\Desktop\Orvex.lnk
  std::optional<std::filesystem::path> start_menu;  // APPDATA\Microsoft\Windows\Start Menu\Programs\Orvex.lnk
};
// Each is absent when its variable is missing or not valid Unicode.
ShortcutPaths get_shortcut_paths();

// Both paths as text (invalid sequences replaced by U+FFFD) have the same length and are
// equal with ASCII letters compared without case. Nothing else is normalised: separators,
// trailing separators, "." and ".." count.
bool paths_equal_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_install_dir(const std::filesystem::path& path);

}  // namespace orvex::installer
