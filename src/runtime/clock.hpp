#pragma once
// Injectable clocks: product code that measures time takes a Clock&, tests pass a ManualClock.
#include <atomic>
#include <chrono>

namespace orvex::runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for names and stamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The real clocks.
Clock& system_clock();

// A clock that moves only when told to. Safe to read and advance from any thread.
class ManualClock final : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void advance(std::chrono::nanoseconds by);

 private:
  std::atomic<std::chrono::steady_clock::rep> steady_;
  std::atomic<std::chrono::system_clock::rep> wall_;
};

}  // namespace orvex::runtime
