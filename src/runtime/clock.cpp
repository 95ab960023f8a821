#include "runtime/clock.hpp"

namespace orvex::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

// A manual clock starts at a fixed, recognisable point so test output is stable.
constexpr std::chrono::steady_clock::time_point manual_steady_start{std::chrono::seconds(1000)};
constexpr std::chrono::system_clock::time_point manual_wall_start =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::January / 1};

}  // namespace

Clock& system_clock() {
  // Never destroyed: detached threads may still read it while the process ends.
  static auto* clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock()
    : steady_(manual_steady_start.time_since_epoch().count()),
      wall_(manual_wall_start.time_since_epoch().count()) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  steady_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count());
  wall_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count());
}

}  // namespace orvex::runtime
