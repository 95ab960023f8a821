// The hotkey action task; see action_task.hpp.
#include "replay/actions/action_task.hpp"

#include <nlohmann/json.hpp>

#include "replay/actions/follower.hpp"
#include "replay/actions/recording.hpp"
#include "replay/actions/save_replay.hpp"
#include "replay/engine/lifecycle.hpp"
#include "replay/engine/status.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/runtime.hpp"

namespace orvex::replay::actions {

// Every awaited task is named first: g++ 12 can destroy a temporary of a co_await
// expression twice.

namespace {

// Pause between two lookups in registered_state. The lookup comes first, so a state that is
// already registered costs no wait.
constexpr std::chrono::milliseconds kStateLookupPause{10};

// The engine state, once the application has it registered.
runtime::Task<std::shared_ptr<RirovadUrezovOtate>> registered_state(const EngineContext& context) {
  // There is no limit on the wait: the loop ends only when a state is found, and until then the
  // action being served holds up those queued behind it.
  for (;;) {
    if (auto state = context.registered_state()) co_return state;
    auto pause = context.runtime->sleep_for(kStateLookupPause);
    co_await std::move(pause);
  }
}

// Turns one outcome into one event for the pages. On success the payload is the result's value,
// such as the clip's path after a save, or null when T is void.
template <class T>
void report(const EngineContext& context, const std::expected<T, ReplayError>& result, const char* success_event) {
  if (!result) {
    // Said in the log too: a hotkey's failure otherwise reaches only the pages' event.
    const auto text = display_replay_error(result.error());
    log::warn(log::target::replay, "{} did not happen: {}", success_event, text);
    return emit_replay_error(context, text);
  }
  // Chosen at compile time because a void result has no value to pass as the payload.
  if constexpr (std::is_void_v<T>) {
    emit_quietly(context, success_event, nullptr);
  } else {
    emit_quietly(context, success_event, *result);
  }
}

runtime::Task<void> toggle_recording(std::shared_ptr<RirovadUrezovOtate> state) {
  // This reference points into the state, which the coroutine's own shared pointer keeps alive
  // across the awaits; that is why the calls below get a copy of the pointer.
  const auto& context = state->context;
  // The status is only a snapshot. If the recording is gone by the time finish_direct_recording
  // tries to take it, that call answers NotRunning and the pages get an error.
  if (get_replay_status(*state).recording_active) {
    auto finishing = finish_direct_recording(state);
    report(context, co_await std::move(finishing), "replay-saved");
  } else {
    auto profile = state->record_profile.get();
    auto beginning = begin_direct_recording(state, std::move(profile));
    report(context, co_await std::move(beginning), "recording-started");
  }
}

// The reference parameters must outlive the whole task; run_hotkey_actions keeps all three in its
// own frame while it awaits. Every action waits for the state, the overlay toggle included.
runtime::Task<void> serve(const EngineContext& context, const hotkey::HotkeyAction& action,
                          const ActionHooks& hooks) {
  auto looking_up = registered_state(context);
  auto state = co_await std::move(looking_up);
  if (const auto* save = std::get_if<hotkey::SaveReplay>(&action)) {
    // Read before the save starts, so a change made while the clip is being written counts from
    // the next save.
    const bool chime = hooks.clip_sound_enabled && hooks.clip_sound_enabled();
    auto saving = save_replay(state, save->duration_secs, chime);
    report(context, co_await std::move(saving), "replay-saved");
  } else if (std::holds_alternative<hotkey::ToggleRecording>(action)) {
    auto toggling = toggle_recording(std::move(state));
    co_await std::move(toggling);
  } else if (hooks.toggle_overlay) {
    hooks.toggle_overlay();
  }
}

}  // namespace

runtime::Task<void> run_hotkey_actions(EngineContext context, runtime::Receiver<hotkey::HotkeyAction> actions,
                                       ActionHooks hooks) {
  for (;;) {
    auto receiving = actions.async_recv();
    auto action = co_await std::move(receiving);
    // An empty result means the queue is closed, which is the only normal way out of the loop.
    if (!action) co_return;
    // The try block covers a single action, so an exception ends that action and the loop goes on
    // to the next.
    try {
      auto serving = serve(context, *action, hooks);
      co_await std::move(serving);
    } catch (...) {
      log::error(log::target::replay, "Hotkey action failed: {}",
                 runtime::detail::exception_text(std::current_exception()));
    }
  }
}

EngineTasks engine_tasks(ActionHooks hooks, std::shared_ptr<const runtime::Clock> clock) {
  // The system clock lives for the whole process; the pointer does not own it.
  if (!clock) clock = std::shared_ptr<const runtime::Clock>(std::shared_ptr<const runtime::Clock>{}, &runtime::system_clock());
  EngineTasks tasks;
  // Each call copies the hooks into the new task, so the closure can be called again and the task
  // doesn't rely on it.
  tasks.run_hotkey_actions = [hooks = std::move(hooks)](EngineContext context,
                                                       runtime::Receiver<hotkey::HotkeyAction> actions) {
    return run_hotkey_actions(std::move(context), std::move(actions), hooks);
  };
  tasks.follow_active_game = [clock = std::move(clock)](EngineContext context) {
    return follow_active_game(std::move(context), clock);
  };
  return tasks;
}

}  // namespace orvex::replay::actions
