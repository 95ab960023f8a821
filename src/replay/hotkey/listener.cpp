#include "replay/hotkey/listener.hpp"

#include <optional>

#include "replay/hotkey/chord.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/thread.hpp"

namespace orvex::replay::hotkey {
namespace {

using platform::KeyTransition;

bool* modifier_flag(HotkeyListenerState& state, std::uint16_t vk) {
  switch (vk) {
    case VK_LMENU:
    case VK_RMENU: return &state.alt_down;
    case VK_LCONTROL:
    case VK_RCONTROL: return &state.ctrl_down;
    case VK_LSHIFT:
    case VK_RSHIFT: return &state.shift_down;
    default: return nullptr;
  }
}

// A release the hook never saw (the secure desktop, an elevated window) would leave a
// flag set for good: a flag whose two keys are both up now is cleared. This only ever
// clears; a flag is set by a press the hook saw.
void clear_stuck_modifiers(HotkeyListenerState& state) {
  const auto& hook = *state.inputs.hook;
  const auto clear_if_up = [&](bool& flag, std::uint16_t left, std::uint16_t right) {
    if (flag && !hook.key_is_down(left) && !hook.key_is_down(right)) flag = false;
  };
  clear_if_up(state.alt_down, VK_LMENU, VK_RMENU);
  clear_if_up(state.ctrl_down, VK_LCONTROL, VK_RCONTROL);
  clear_if_up(state.shift_down, VK_LSHIFT, VK_RSHIFT);
}

// The first chord the press matches: the overlay toggle, the recording toggle, then the
// first three clip slots in order.
std::optional<HotkeyAction> match(const settings::HotkeySettings& settings, const HotkeyListenerState& state,
                                  std::uint16_t key) {
  const auto held = [&](const settings::HotkeyChord& chord) {
    return chord_matches(chord, key, state.alt_down, state.ctrl_down, state.shift_down);
  };
  if (held(settings.toggle_overlay)) return ToggleOverlay{};
  if (held(settings.toggle_recording)) return ToggleRecording{};
  const std::size_t slots = std::min<std::size_t>(settings.clip_bindings.size(), 3);
  for (std::size_t i = 0; i < slots; ++i)
    if (held(settings.clip_bindings[i].chord)) return SaveReplay{settings.clip_bindings[i].duration_secs};
  return std::nullopt;
}

}  // namespace

HotkeyInputs system_hotkey_inputs() {
  // The system clock is never destroyed; the pointer owns nothing.
  return HotkeyInputs{platform::keyboard_hook(), std::shared_ptr<const runtime::Clock>(&runtime::system_clock(), [](auto*) {})};
}

HotkeyListenerState new_hotkey_listener_state(SharedHotkeySettings settings, runtime::Sender<HotkeyAction> actions,
                                              HotkeyInputs inputs) {
  const auto now = inputs.clock->now();
  return HotkeyListenerState{
      .last_match = now - std::chrono::seconds(5),
      .settings = std::move(settings),
      .actions = std::move(actions),
      .inputs = std::move(inputs),
  };
}

void on_hotkey_event(HotkeyListenerState& state, const platform::HookEvent& event) {
  if (event.transition == KeyTransition::Other) return;
  if (bool* flag = modifier_flag(state, event.vk)) {
    *flag = event.transition == KeyTransition::Press;
    return;
  }
  if (event.transition != KeyTransition::Press) return;
  // Earlier than the gate, or a clock reading before the last match: ignored.
  if (state.inputs.clock->now() - state.last_match < kMatchGate) return;
  clear_stuck_modifiers(state);
  const auto action = match(state.settings->get(), state, event.vk);
  if (!action) return;
  state.last_match = state.inputs.clock->now();
  // A closed queue (the action task has ended) drops the action.
  (void)state.actions.send(*action);
}

void run_hotkey_listener(SharedHotkeySettings settings, runtime::Sender<HotkeyAction> actions, HotkeyInputs inputs) {
  auto hook = inputs.hook;
  auto state = new_hotkey_listener_state(std::move(settings), std::move(actions), std::move(inputs));
  auto ended = hook->run([&state](const platform::HookEvent& event) { on_hotkey_event(state, event); });
  if (!ended)
    log::error(log::target::hotkey, "Global hotkey listener exited with error: {}", platform::describe(ended.error()));
  // Leaving drops the only sender: the action task sees the queue closed.
}

void spawn_hotkey_listener(SharedHotkeySettings settings, runtime::Sender<HotkeyAction> actions,
                           HotkeyInputs inputs) {
  auto thread = runtime::Thread::start(
      {.name = "hotkey-listener"},
      [settings = std::move(settings), actions = std::move(actions), inputs = std::move(inputs)]() mutable {
        run_hotkey_listener(std::move(settings), std::move(actions), std::move(inputs));
      });
  if (thread) thread->detach();
}

}  // namespace orvex::replay::hotkey
