/*
 * Chains two steps: the runtime's timer fires, and its callback only passes the work on to the
 * blocking pool.
 */
#include "overlay/timers.hpp"

namespace orvex::overlay {

namespace {

class RuntimeTimers final : public Timers {
 public:
  explicit RuntimeTimers(runtime::Runtime& runtime) : runtime_(runtime) {}
  void after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override {
    // Captures the runtime, not this object, so a pending timer needs only the runtime to outlive
    // it.
    runtime_.call_after(delay, [&runtime = runtime_, fn = std::move(fn)]() mutable {
      runtime.spawn_blocking(std::move(fn));
    });
  }

 private:
  runtime::Runtime& runtime_;
};

}  // namespace

std::shared_ptr<Timers> runtime_timers(runtime::Runtime& runtime) { return std::make_shared<RuntimeTimers>(runtime); }

}  // namespace orvex::overlay
