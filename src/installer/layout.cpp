/*
 * Derives each install path from one folder choice: LOCALAPPDATA when it is usable, otherwise the
 * temporary folder. The executable path and the is_install_dir test both go through
 * get_install_dir, so they agree as long as the environment does not change between calls. Callers
 * that must not act on the fallback ask local_install_dir, which reports its absence instead. The
 * shortcut paths come from two other variables and have no fallback.
 */
#include "installer/layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/wide_text.hpp"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set and valid Unicode.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  // The conversion replaces invalid sequences, so only text that comes back unchanged was valid.
  if (value == nullptr || platform::lossy_utf8(value) != value) return std::nullopt;
  return std::string(value);
}

bool blank(std::string_view text) {
  // An empty text counts as blank too; without this, LOCALAPPDATA="" would give the relative path
  // "Orvex".
  return std::ranges::all_of(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<fs::path> local_install_dir() {
  auto local = unicode_env("LOCALAPPDATA");
  if (!local || blank(*local)) return std::nullopt;
  return fs::path(*local) / kInstallFolderName;
}

fs::path get_install_dir() {
  if (auto dir = local_install_dir()) return *dir;
  std::error_code ec;
  auto temp = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : temp) / kInstallFolderName;
}

fs::path get_installed_exe_path() { return get_install_dir() / kExeName; }

bool is_private_folder(const fs::path& dir) {
  struct stat info {};
  // lstat looks at the link itself, so a link to a folder fails S_ISDIR. Mode 0755 passes; 0775
  // fails on the group's write bit.
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string not_private_text(const fs::path& dir) {
  return dir.string() + " is not a private folder of this user";
}

ShortcutPaths get_shortcut_paths() {
  ShortcutPaths paths;
  if (auto profile = unicode_env("USERPROFILE")) paths.desktop = fs::path(*profile) / "Desktop" / kShortcutName;
  if (auto roaming = unicode_env("APPDATA"))
    paths.start_menu = fs::path(*roaming) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / kShortcutName;
  return paths;
}

bool paths_equal_ignore_case(const fs::path& a, const fs::path& b) {
  const auto x = platform::lossy_utf8(a.string()), y = platform::lossy_utf8(b.string());
  return std::ranges::equal(x, y, [](char p, char q) { return ascii_lower(p) == ascii_lower(q); });
}

bool is_install_dir(const fs::path& path) { return paths_equal_ignore_case(path, get_install_dir()); }

}  // namespace orvex::installer
