/*
 * Decides from the live state of the system whether a window shows a game, and under what name. A
 * window first has to pass checks on its state, owner, title and size; the owner's executable
 * name, lower-cased, is compared with the two tables along the way. A known game gets its table
 * name, and any other program counts only when its window nearly fills the monitor. The search
 * over the desktop applies the same test window by window and stops at the first hit.
 */
#include "replay/capture/game_detection.hpp"

#include <algorithm>
#include <vector>

#include "platform/wide_text.hpp"
#include "replay/capture/game_tables.hpp"
#include "replay/capture/unicode_case.hpp"

namespace orvex::replay::capture {

namespace p = orvex::platform;

namespace {

constexpr std::int32_t kMinGameWidth = 320;
constexpr std::int32_t kMinGameHeight = 240;

// The buffer the image path is read into, in UTF-16 units; a longer path gives no name.
constexpr std::size_t kImagePathUnits = 512;

// The executable's file name as the system has it (letter case kept), or none.
std::optional<std::string> image_file_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto wide = p::process_image_path(pid, kImagePathUnits);
  if (!wide || wide->empty()) return std::nullopt;
  const std::string path = p::utf8_from_utf16(*wide);
  const auto slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view without_exe_suffixes(std::string_view name) {
  while (name.ends_with(".exe")) name.remove_suffix(4);
  return name;
}

std::optional<std::string> known_game(const std::string& image) {
  for (const auto& game : KNOWN_GAMES) {
    if (image == game.image) return std::string(game.name);
    // The table name without its extension may also sit anywhere inside the image name: cs2.exe
    // gives cs2, which is found in cs2_test.exe. The first entry that fits wins, so table order
    // matters.
    if (!image.empty() && image.find(without_exe_suffixes(game.image)) != std::string::npos)
      return std::string(game.name);
  }
  return std::nullopt;
}

bool covers_its_monitor(p::WindowHandle window, const p::Rect& rect) {
  const auto monitor = p::monitor_from_window(window, p::MonitorFallback::MONITOR_DEFAULTTOPRIMARY);
  const auto info = p::monitor_info(monitor);
  if (!info) return false;
  const std::int64_t mw = info->monitor.width(), mh = info->monitor.height();
  if (mw <= 0 || mh <= 0) return false;
  // Only sizes are compared, not positions. Integer division rounds the limit down: a 1366 pixel
  // wide monitor asks for 1297, and 1920 x 1080 asks for 1824 x 1026.
  return rect.width() >= mw * 95 / 100 && rect.height() >= mh * 95 / 100;
}

// A full-screen game of an unknown program: named after the program, without extension.
std::string program_name(const std::optional<std::string>& file) {
  if (!file) return "Game";
  const auto dot = file->rfind('.');
  // Only the last extension goes, so Game.x64.exe becomes Game.x64; a name whose only dot comes
  // first is kept whole.
  std::string stem = dot == std::string::npos || dot == 0 ? *file : file->substr(0, dot);
  return stem.empty() ? "Game" : stem;
}

}  // namespace

bool is_capturable_window(p::WindowHandle window) {
  if (!p::is_window_visible(window)) return false;
  if (p::window_process_id(window) == p::current_process_id()) return false;
  if (!p::client_rect(window)) return false;
  if ((p::window_style(window) & p::WS_CHILD) != 0) return false;
  return (p::window_ex_style(window) & p::WS_EX_TOOLWINDOW) == 0;
}

std::optional<std::vector<p::WindowHandle>> capturable_windows() {
  auto all = p::enum_child_windows(p::desktop_window());
  if (!all) return std::nullopt;
  std::vector<p::WindowHandle> out;
  std::ranges::copy_if(*all, std::back_inserter(out), is_capturable_window);
  return out;
}

std::optional<std::string> get_process_image_name(std::uint32_t pid) {
  auto file = image_file_name(pid);
  if (!file) return std::nullopt;
  return lower_case(*file);
}

std::optional<std::string> detect_game_window(p::WindowHandle window) {
  if (window == p::kNullWindow || !p::is_window(window) || p::is_iconic(window)) return std::nullopt;
  const auto pid = p::window_process_id(window);
  if (pid == 0 || pid == p::current_process_id()) return std::nullopt;
  if (!is_capturable_window(window)) return std::nullopt;
  if (p::window_text_length(window) < 1 || p::window_text(window).empty()) return std::nullopt;
  const auto file = image_file_name(pid);
  // An unreadable name becomes empty and matches neither table, which leaves the monitor test to
  // decide.
  const std::string image = file ? lower_case(*file) : std::string();
  // Must come before the known games: code.exe contains cod, the stem of cod.exe, and would
  // otherwise be named Call of Duty.
  if (std::ranges::find(NON_GAME_PROCESSES, image) != NON_GAME_PROCESSES.end()) return std::nullopt;
  const auto rect = p::window_rect(window);
  if (!rect || rect->width() < kMinGameWidth || rect->height() < kMinGameHeight) return std::nullopt;
  if (auto name = known_game(image)) return name;
  if (covers_its_monitor(window, *rect)) return program_name(file);
  return std::nullopt;
}

std::optional<GameWindow> find_game_window() {
  auto windows = capturable_windows();
  if (!windows) return std::nullopt;
  // A failed enumeration and a desktop without a game both end in none here.
  for (auto window : *windows)
    if (auto name = detect_game_window(window)) return GameWindow{window, std::move(*name)};
  return std::nullopt;
}

}  // namespace orvex::replay::capture
