/*
 * Maps each kind of capture target to a ResolvedTarget: resolve_capture_target visits the variant
 * and overload resolution picks the matching resolve. The overloads share one signature, so the
 * preferred window goes to all of them although only the active-game one reads it. That one tries
 * choose_game and falls back to the primary monitor. Failures become TargetNotFound errors through
 * not_found.
 */
#include "replay/capture/capture_target.hpp"

#include <limits>

#include <fmt/format.h>

#include "replay/capture/game_detection.hpp"

namespace orvex::replay::capture {

namespace {

namespace p = orvex::platform;

constexpr std::string_view kWaitingLabel = "Active Game (Waiting for game\u2026)";

std::unexpected<ReplayError> not_found(std::string text) {
  return std::unexpected(ReplayError::with_text(ReplayErrorKind::TargetNotFound, std::move(text)));
}

std::expected<p::MonitorHandle, ReplayError> primary_monitor() {
  // The primary monitor holds the origin of the virtual screen, so the monitor at (0, 0) is the
  // primary one. MONITOR_DEFAULTTONULL gives null rather than a substitute when no monitor is
  // there.
  const auto monitor = p::monitor_from_point({0, 0}, p::MonitorFallback::MONITOR_DEFAULTTONULL);
  const auto all_ones = p::MonitorHandle{std::numeric_limits<std::uintptr_t>::max()};
  if (monitor == p::kNullMonitor || monitor == all_ones) return not_found(fmt::format("Primary monitor: {}", kMonitorNotFound));
  return monitor;
}

std::expected<ResolvedTarget, ReplayError> resolve(const settings::PrimaryMonitor&, const std::optional<PreferredWindow>&) {
  auto monitor = primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  return ResolvedTarget{*monitor, "Entire Screen (Primary)", std::nullopt};
}

std::expected<ResolvedTarget, ReplayError> resolve(const settings::MonitorByIndex& target,
                                                   const std::optional<PreferredWindow>&) {
  // The configured index counts from 0, the lookup from 1: index 0 finds monitor 1 and is labelled
  // so. The largest value is left as it is, because adding 1 would wrap to 0, below the lookup's
  // range.
  const std::uint64_t n = target.index == std::numeric_limits<std::uint64_t>::max() ? target.index : target.index + 1;
  auto monitor = find_monitor_by_index(n);
  if (!monitor) return not_found(fmt::format("Monitor {}: {}", target.index, monitor.error()));
  return ResolvedTarget{*monitor, fmt::format("Entire Screen (Monitor {})", n), std::nullopt};
}

std::expected<ResolvedTarget, ReplayError> resolve(const settings::WindowByTitle& target,
                                                   const std::optional<PreferredWindow>&) {
  auto window = find_window_by_title(target.title);
  if (!window) return not_found(fmt::format("Window '{}': {}", target.title, window.error()));
  return ResolvedTarget{*window, fmt::format("Window: {}", target.title), std::nullopt};
}

// The follower's window is taken while it is still a capturable window; its size and the
// game tests are not repeated (a minimised game stays bound).
bool still_capturable(const PreferredWindow& preferred) {
  return preferred.window != p::kNullWindow && p::is_window(preferred.window) &&
         is_capturable_window(preferred.window);
}

// The first match wins: the follower's window, then the foreground window if it passes the game
// test, then a search. With the follower's choice first, another game coming to the front does not
// displace it.
std::optional<GameWindow> choose_game(const std::optional<PreferredWindow>& preferred) {
  if (preferred && still_capturable(*preferred)) return GameWindow{preferred->window, preferred->name};
  const auto foreground = p::foreground_window();
  if (auto name = detect_game_window(foreground)) return GameWindow{foreground, std::move(*name)};
  return find_game_window();
}

std::expected<ResolvedTarget, ReplayError> resolve(const settings::ActiveGame&,
                                                   const std::optional<PreferredWindow>& preferred) {
  if (auto game = choose_game(preferred))
    return ResolvedTarget{game->window, fmt::format("Active Game: {}", game->name), game->window};
  // Without a game the capture still resolves, with no bound window, so only a missing primary
  // monitor makes this overload fail.
  auto monitor = primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  return ResolvedTarget{*monitor, std::string(kWaitingLabel), std::nullopt};
}

}  // namespace

std::expected<ResolvedTarget, ReplayError> resolve_capture_target(const settings::CaptureTarget& target,
                                                                  const std::optional<PreferredWindow>& preferred) {
  return std::visit([&](const auto& t) { return resolve(t, preferred); }, target);
}

}  // namespace orvex::replay::capture
