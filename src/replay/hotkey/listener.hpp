#pragma once
// The global hotkey listener: a thread that runs the keyboard hook for the life of the
// process, keeps track of the held modifiers and turns each key press that matches a
// chord of the current hotkey settings into a HotkeyAction on an unbounded queue.
// Key codes are never logged.
#include <chrono>
#include <memory>

#include "platform/keyboard_hook.hpp"
#include "replay/hotkey/action.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "settings/hotkeys.hpp"
#include "runtime/guarded.hpp"

namespace orvex::replay::hotkey {

using SharedHotkeySettings = std::shared_ptr<runtime::SharedGuarded<settings::HotkeySettings>>;

// After a match every chord is quiet for this long.
inline constexpr std::chrono::milliseconds kMatchGate{380};

// Where the listener gets its keys and its time: the process's hook and the monotonic
// clock, or a test's.
struct HotkeyInputs {
  std::shared_ptr<platform::KeyboardHook> hook;
  // Shared: the listener thread is detached and may outlive whoever started it.
  std::shared_ptr<const runtime::Clock> clock;
};
HotkeyInputs system_hotkey_inputs();

// The listener thread's own state; only that thread touches it.
struct HotkeyListenerState {
  std::chrono::steady_clock::time_point last_match;
  bool alt_down = false;
  bool ctrl_down = false;
  bool shift_down = false;
  SharedHotkeySettings settings;
  runtime::Sender<HotkeyAction> actions;
  HotkeyInputs inputs;
};

// All flags clear and the last match 5 s ago, so the first matching press goes through.
HotkeyListenerState new_hotkey_listener_state(SharedHotkeySettings settings, runtime::Sender<HotkeyAction> actions,
                                              HotkeyInputs inputs);

// The hook's callback, for every event.
void on_hotkey_event(HotkeyListenerState& state, const platform::HookEvent& event);

// The thread's body: runs the hook until it ends. An install failure is logged.
void run_hotkey_listener(SharedHotkeySettings settings, runtime::Sender<HotkeyAction> actions, HotkeyInputs inputs);

// Starts the detached listener thread and returns at once; a thread that cannot be
// started means no hotkeys, silently.
void spawn_hotkey_listener(SharedHotkeySettings settings, runtime::Sender<HotkeyAction> actions,
                           HotkeyInputs inputs = system_hotkey_inputs());

}  // namespace orvex::replay::hotkey
