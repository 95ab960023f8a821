// The active-game follower; see follower.hpp.
#include "replay/actions/follower.hpp"

#include "replay/capture/game_detection.hpp"
#include "replay/engine/lifecycle.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/runtime.hpp"

namespace orvex::replay::actions {

// Every awaited task is named first: g++ 12 can destroy a temporary of a co_await
// expression twice.

namespace {

// A run the follower may act on: capturing the active game, with no recording.
bool followable(const EngineSession& session) {
  return std::holds_alternative<settings::ActiveGame>(session.config.target) && !session.recording;
}

// Clears the rebind flag on every way out of a rebind.
struct RebindFlag {
  std::atomic<bool>& flag;
  ~RebindFlag() { flag.store(false); }
};

runtime::Task<void> rebind(std::shared_ptr<RirovadUrezovOtate> state, RebindRequest request) {
  if (state->rebind_in_progress.exchange(true)) co_return;
  RebindFlag clear{state->rebind_in_progress};
  std::optional<settings::ReplayConfig> settings;
  auto still_followable = [&settings](const EngineSession& session) {
    if (!followable(session)) return false;
    settings = session.config;
    return true;
  };
  // Only a run checked to have no recording is stopped; anything else ends the rebind.
  auto stopping = stop_replay_engine_if(state, still_followable);
  if (auto stopped = co_await std::move(stopping); !stopped || !settings) co_return;
  auto starting = start_validated_engine(state, *settings, std::move(request.preferred), false);
  auto started = co_await std::move(starting);
  if (started) co_return;
  log::warn(log::target::replay, "Active-game rebind failed ({}); retrying standby fallback",
            display_replay_error(started.error()));
  auto falling_back = start_validated_engine(state, std::move(*settings), std::nullopt, false);
  auto fallback = co_await std::move(falling_back);
  // An engine another party started meanwhile stays; any other failure leaves the buffer
  // off, which the pages must hear of.
  if (!fallback && fallback.error().kind != ReplayErrorKind::AlreadyRunning)
    emit_replay_error(state->context, display_replay_error(fallback.error()));
}

}  // namespace

std::optional<RebindRequest> rebind_request(std::optional<platform::WindowHandle> bound,
                                            platform::WindowHandle foreground,
                                            const std::optional<std::string>& foreground_game, bool bound_exists) {
  if (foreground_game) {
    if (bound && *bound == foreground) return std::nullopt;
    return RebindRequest{capture::PreferredWindow{foreground, *foreground_game}};
  }
  if (!bound) return std::nullopt;  // standby waits for a game
  if (*bound != platform::kNullWindow && bound_exists) return std::nullopt;
  return RebindRequest{};
}

runtime::Task<void> follow_active_game_tick(std::shared_ptr<RirovadUrezovOtate> state) {
  using Bound = std::optional<platform::WindowHandle>;
  const auto bound = state->engine.with([](const std::optional<EngineSession>& session) -> std::optional<Bound> {
    if (!session || !followable(*session)) return std::nullopt;
    return session->bound_window;
  });
  if (!bound) co_return;
  const auto foreground = platform::foreground_window();
  const auto game =
      foreground == platform::kNullWindow ? std::nullopt : capture::detect_game_window(foreground);
  const bool bound_exists = *bound && **bound != platform::kNullWindow && platform::is_window(**bound);
  auto request = rebind_request(*bound, foreground, game, bound_exists);
  if (!request) co_return;
  auto rebinding = rebind(std::move(state), std::move(*request));
  co_await std::move(rebinding);
}

runtime::Task<void> follow_active_game(EngineContext context, std::shared_ptr<const runtime::Clock> clock) {
  auto next = clock->now();
  for (;;) {
    try {
      if (auto state = context.registered_state()) {
        auto ticking = follow_active_game_tick(std::move(state));
        co_await std::move(ticking);
      }
    } catch (...) {
      log::error(log::target::replay, "Active-game follower tick failed: {}",
                 runtime::detail::exception_text(std::current_exception()));
    }
    next += kFollowerPeriod;
    const auto now = clock->now();
    if (next > now) {
      auto pause = context.runtime->sleep_for(next - now);
      co_await std::move(pause);
    }
  }
}

}  // namespace orvex::replay::actions
