// platform/keyboard_hook.hpp on the virtual desktop: the in-memory hook every event is sent to.
#include "platform/sim/keyboard_hook_sim.hpp"

#include <utility>

#include <fmt/format.h>

namespace orvex::platform {

std::string describe(const HookError& error) {
  return fmt::format("{} failed with system error {}", error.call, error.code);
}

}  // namespace orvex::platform

namespace orvex::platform::sim {

// Blocks the calling thread until remove() marks this runner, and runs the callbacks on that
// thread.
std::expected<void, HookError> InMemoryKeyboardHook::run(Callback callback) {
  std::unique_lock lock(mutex_);
  // The exchange clears the stored error, so one run() fails and the next installs.
  if (install_failure_) return std::unexpected(*std::exchange(install_failure_, std::nullopt));
  auto runner = std::make_shared<Runner>();
  runners_.push_back(runner);
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, [&] { return runner->removed || !runner->queue.empty(); });
    // Removal wins over waiting events: those still queued are dropped without a callback.
    if (runner->removed) break;
    const HookEvent event = runner->queue.front();
    // The callback runs unlocked, so it can call key_is_down() or remove() without deadlocking on
    // mutex_.
    lock.unlock();
    callback(event);
    lock.lock();
    // The event leaves the queue only after its callback returns, because send() takes an empty
    // queue as proof of handling.
    runner->queue.pop_front();
    changed_.notify_all();
  }
  std::erase(runners_, runner);
  changed_.notify_all();
  return {};
}

bool InMemoryKeyboardHook::key_is_down(std::uint16_t vk) const {
  std::lock_guard lock(mutex_);
  return down_.contains(vk);
}

bool InMemoryKeyboardHook::send(HookEvent event, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Key state changes before delivery, so a callback already sees it, and it changes even when no
  // hook is running.
  if (event.transition == KeyTransition::Press) down_.insert(event.vk);
  if (event.transition == KeyTransition::Release) down_.erase(event.vk);
  if (runners_.empty()) return false;
  // The copy shares ownership, keeping each runner alive after its run() has erased it from
  // runners_.
  const auto targets = runners_;
  for (const auto& runner : targets) runner->queue.push_back(event);
  changed_.notify_all();
  // An event is handled once it has left the queue of every hook it was sent to.
  return changed_.wait_for(lock, limit, [&] {
    // The whole queue must drain, so events from other senders also prolong this wait. A removed
    // hook no longer holds it up.
    for (const auto& runner : targets)
      if (!runner->removed && !runner->queue.empty()) return false;
    return true;
  });
}

void InMemoryKeyboardHook::set_key_down(std::uint16_t vk, bool down) {
  std::lock_guard lock(mutex_);
  if (down) {
    down_.insert(vk);
  } else {
    down_.erase(vk);
  }
}

void InMemoryKeyboardHook::fail_next_install(HookError error) {
  std::lock_guard lock(mutex_);
  install_failure_ = std::move(error);
}

void InMemoryKeyboardHook::remove() {
  std::lock_guard lock(mutex_);
  // This only marks the runners; each run() erases its own on waking, so installed() can stay
  // above zero for a moment.
  for (const auto& runner : runners_) runner->removed = true;
  changed_.notify_all();
}

std::size_t InMemoryKeyboardHook::installed() const {
  std::lock_guard lock(mutex_);
  return runners_.size();
}

namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<KeyboardHook>& hook_slot() {
  static std::shared_ptr<KeyboardHook> hook = std::make_shared<InMemoryKeyboardHook>();
  return hook;
}

}  // namespace

void set_keyboard_hook(std::shared_ptr<KeyboardHook> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

}  // namespace orvex::platform::sim

namespace orvex::platform {

std::shared_ptr<KeyboardHook> keyboard_hook() {
  // The caller gets shared ownership, so a hook replaced later lives on while it is in use.
  std::lock_guard lock(sim::hook_mutex());
  return sim::hook_slot();
}

}  // namespace orvex::platform
