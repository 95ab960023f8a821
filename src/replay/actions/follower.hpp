#pragma once
// The active-game follower: while the buffer captures the active game and no recording
// runs, it restarts the engine when another game comes to the front or the bound game's
// window is gone, so that the capture binds anew.
//
// Threads: one task on the async runtime for the life of the process; ticks and rebinds
// run strictly one after another. The engine lock is held only for the checks, and the
// check before a rebind's stop is made in the same lock hold that takes the run out.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/windows.hpp"
#include "replay/capture/capture_target.hpp"
#include "replay/engine_context.hpp"
#include "replay/engine/state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace orvex::replay::actions {

inline constexpr std::chrono::milliseconds kFollowerPeriod{650};

// A rebind, preferring a window (with its game's name) or none.
struct RebindRequest {
  std::optional<capture::PreferredWindow> preferred;
  bool operator==(const RebindRequest& other) const {
    if (preferred.has_value() != other.preferred.has_value()) return false;
    return !preferred || (preferred->window == other.preferred->window && preferred->name == other.preferred->name);
  }
};

// What one tick asks for, from the bound window (none: standby), the foreground window,
// the foreground's game name if it is a game, and whether the bound window still exists.
std::optional<RebindRequest> rebind_request(std::optional<platform::WindowHandle> bound,
                                            platform::WindowHandle foreground,
                                            const std::optional<std::string>& foreground_game, bool bound_exists);

// One tick: looks at the running engine and the foreground window and rebinds if needed.
runtime::Task<void> follow_active_game_tick(std::shared_ptr<RirovadUrezovOtate> state);

// The task body: a tick at once, then every `kFollowerPeriod` on `clock` (ticks missed
// while a rebind ran follow one another at once). Ticks before the state is registered
// with the application do nothing. Never returns.
runtime::Task<void> follow_active_game(EngineContext context, std::shared_ptr<const runtime::Clock> clock);

}  // namespace orvex::replay::actions
