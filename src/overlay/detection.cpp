/*
 * Runs one window through a chain of tests in which the first to decide ends the search, so the
 * process is queried only when no capture target matched the title. Matching uses a lower-cased
 * title, while the result keeps the original spelling.
 */
#include "overlay/detection.hpp"

#include <algorithm>

#include "overlay/game_tables.hpp"
#include "platform/wide_text.hpp"
#include "replay/capture/unicode_case.hpp"
#include "settings/text.hpp"

namespace orvex::overlay {

namespace p = orvex::platform;
using replay::capture::lower_case;

namespace {

constexpr std::size_t kImageNameUnits = 260;

// The lower-cased base name of the process's executable; empty when it cannot be read.
std::string image_name(std::uint32_t pid) {
  auto path = p::process_image_path(pid, kImageNameUnits);
  if (!path) return {};
  const std::string utf8 = p::utf8_from_utf16(*path);
  // Either slash ends the folder part: "C:\Games\CS2.exe" gives "cs2.exe".
  const auto slash = utf8.find_last_of("\\/");
  return lower_case(slash == std::string::npos ? utf8 : utf8.substr(slash + 1));
}

bool covers_its_monitor(p::WindowHandle window) {
  const auto rect = p::window_rect(window);
  const auto info = p::monitor_info(p::monitor_from_window(window, p::MonitorFallback::MONITOR_DEFAULTTOPRIMARY));
  if (!rect || !info) return false;
  const auto mw = info->monitor.width(), mh = info->monitor.height();
  // Only sizes count, not positions. Without the zero checks, a monitor reported as 0 x 0 would be
  // covered by every window.
  return mw > 0 && mh > 0 && rect->width() >= mw && rect->height() >= mh;
}

bool title_targeted(const std::string& lower_title, const settings::CaptureTarget& target) {
  const auto* by_title = std::get_if<settings::WindowByTitle>(&target);
  // An empty target title is refused because searching for an empty string succeeds in every
  // title.
  return by_title && !by_title->title.empty() && lower_title.find(lower_case(by_title->title)) != std::string::npos;
}

}  // namespace

std::optional<std::string> detect_game(p::WindowHandle window, std::uint32_t pid,
                                       const settings::CaptureTarget& target) {
  if (p::window_text_length(window) <= 0) return std::nullopt;
  const std::string title(settings::trim_white_space(p::utf8_from_utf16(p::window_text(window))));
  if (title.empty()) return std::nullopt;
  const std::string lower_title = lower_case(title);
  if (title_targeted(lower_title, target)) return title;
  const std::string image = image_name(pid);
  // Ignored programs must drop out before the size test, or a full-screen browser would count as a
  // game. An empty image name passes here and leaves only that test.
  if (std::ranges::find(IGNORED_PROCESSES, image) != IGNORED_PROCESSES.end()) return std::nullopt;
  if (auto game = known_overlay_game(image, lower_title)) return game;
  if (covers_its_monitor(window)) return title;
  return std::nullopt;
}

}  // namespace orvex::overlay
