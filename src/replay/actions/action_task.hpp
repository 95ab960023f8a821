#pragma once
// The hotkey action task: serves the actions the hotkey listener posts, one at a time and
// in order (later presses wait in the queue), and tells the pages how each went with
// "replay-saved", "recording-started" or "replay-error". Also builds the engine's two
// long-lived tasks for the state.
//
// Threads: one task on the async runtime; it reaches the engine state through the context
// and waits for the application to register that state.
#include <functional>
#include <memory>

#include "replay/engine_context.hpp"
#include "replay/hotkey/action.hpp"
#include "replay/engine/state.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace orvex::replay::actions {

// What the task needs from modules above the engine.
struct ActionHooks {
  // Shows the overlay pinned on the foreground window, or hides it when it is pinned.
  // Empty: the overlay toggle does nothing.
  std::function<void()> toggle_overlay;
  // Whether a saved clip plays the chime (read at each save). Empty: no chime.
  std::function<bool()> clip_sound_enabled;
};

// Returns once the queue is closed.
runtime::Task<void> run_hotkey_actions(EngineContext context, runtime::Receiver<hotkey::HotkeyAction> actions,
                                       ActionHooks hooks);

// The action task and the active-game follower (ticking on `clock`, the system clock when
// none is given) for the engine state.
EngineTasks engine_tasks(ActionHooks hooks, std::shared_ptr<const runtime::Clock> clock = nullptr);

}  // namespace orvex::replay::actions
