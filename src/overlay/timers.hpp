#pragma once
// One-shot timers for the overlay: the watcher's ticks and the toasts' auto-hide. The
// runtime's timers in the product; tests pass timers driven by a manual clock. Any thread.
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/runtime.hpp"

namespace orvex::overlay {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once, `delay` from now, on a thread where it may wait (never the UI thread).
  virtual void after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) = 0;
};

// The runtime's timer; each callback runs on the blocking pool (a tick may wait seconds for
// the engine to start).
std::shared_ptr<Timers> runtime_timers(runtime::Runtime& runtime);

}  // namespace orvex::overlay
