#pragma once
// The global low-level keyboard hook (WH_KEYBOARD_LL) and the physical key state
// (GetAsyncKeyState). The hook runs on the thread that installs it and sees every key
// press and release on the desktop; it passes every key on, so the focused application
// receives it as well.
//
// Here the process's hook is an in-memory one (platform/sim/keyboard_hook_sim.hpp): events
// are sent to it by the virtual desktop and by tests, and it keeps the physical key state.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orvex::platform {

enum class KeyTransition {
  Press,    // WM_KEYDOWN, WM_SYSKEYDOWN; auto-repeat arrives as further presses
  Release,  // WM_KEYUP, WM_SYSKEYUP
  Other,    // any other input the hook is given
};

struct HookEvent {
  KeyTransition transition = KeyTransition::Press;
  std::uint16_t vk = 0;  // virtual-key code
};

// A hook that could not be installed: the failed call and the system error code.
struct HookError {
  std::string call;
  std::uint32_t code = 0;
};
std::string describe(const HookError& error);

class KeyboardHook {
 public:
  using Callback = std::function<void(const HookEvent&)>;
  virtual ~KeyboardHook() = default;

  // Installs the hook on the calling thread and calls `callback` there for every event
  // until the hook is removed (success) or fails to install (its error).
  virtual std::expected<void, HookError> run(Callback callback) = 0;
  // Whether the key is physically held down at this moment.
  virtual bool key_is_down(std::uint16_t vk) const = 0;
};

// The process's keyboard hook.
std::shared_ptr<KeyboardHook> keyboard_hook();

}  // namespace orvex::platform
