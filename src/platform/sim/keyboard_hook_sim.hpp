#pragma once
// The keyboard hook stand-in and its test hooks: an in-memory hook that events are sent to
// (by the virtual desktop's control, and by tests). Thread-safe: a hook runs on the thread
// that installed it; events may be sent from any thread.
#include "platform/sim/sim_only.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/keyboard_hook.hpp"

namespace orvex::platform::sim {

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

// Replaces the process's keyboard hook (an InMemoryKeyboardHook until another is set).
void set_keyboard_hook(std::shared_ptr<KeyboardHook> hook);

}  // namespace orvex::platform::sim
