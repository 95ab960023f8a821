#pragma once
// The global low-level keyboard hook (WH_KEYBOARD_LL) and the physical key state
// (GetAsyncKeyState). The hook runs on the thread that installs it and sees every key
// press and release on the desktop; it passes every key on, so the focused application
// receives it as well.
//
// Here the process's hook is an in-memory one: events are sent to it (by tests, and by
// the virtual desktop in the running program) and it keeps the physical key state.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Every running hook sees every event, as every installed low-level hook does.
class InMemoryKeyboardHook final : public KeyboardHook {
 public:
  std::expected<void, HookError> run(Callback callback) override;
  bool key_is_down(std::uint16_t vk) const override;

  // Updates the key state and delivers the event to every running hook; returns once
  // their callbacks have run. False when no hook is running or one did not run within
  // `limit`.
  bool send(HookEvent event, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Changes the physical key state alone, as a release the hook never sees would.
  void set_key_down(std::uint16_t vk, bool down);
  // The next run() fails with this error instead of installing.
  void fail_next_install(HookError error);
  // Removes the running hooks: each run() returns success.
  void remove();
  // How many hooks are running.
  std::size_t installed() const;

 private:
  struct Runner {
    std::deque<HookEvent> queue;
    bool removed = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::uint16_t> down_;
  std::vector<std::shared_ptr<Runner>> runners_;
  std::optional<HookError> install_failure_;
};

// The process's keyboard: an InMemoryKeyboardHook until another is set.
std::shared_ptr<KeyboardHook> keyboard_hook();
void set_keyboard_hook(std::shared_ptr<KeyboardHook> hook);

}  // namespace orvex::platform
