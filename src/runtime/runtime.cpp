/*
 * Runs callbacks, coroutine tasks and timers on worker threads that share one asio context, and
 * passes blocking jobs to a separate pool so that they do not hold up a worker. Exceptions from
 * this work are logged instead of ending the thread. A timer's state is owned by its pending wait,
 * and the handle only refers to it weakly, so dropping a handle does not cancel the timer.
 * Shutdown stops the context, joins the workers and then shuts the pool down; callbacks still
 * queued in the context are not run.
 */
#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "runtime/blocking_pool.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::runtime {

// One scheduled callback. Every use of the timer happens under `mutex`, as
// cancel() may come from any thread while a worker re-arms it.
struct TimerHandle::State {
  explicit State(asio::io_context& context) : timer(context) {}

  std::mutex mutex;
  asio::steady_timer timer;
  bool cancelled = false;
  std::move_only_function<void()> fn;
};

namespace {

void log_failure(std::string_view what, std::exception_ptr error) {
  log::error(log::target::runtime, "{} failed: {}", what, detail::exception_text(error));
}

void run_logged(std::string_view what, std::move_only_function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    log_failure(what, std::current_exception());
  }
}

void run_worker(asio::io_context& context) {
  // Handlers catch their own exceptions; this loop only keeps a worker alive
  // if one still gets through.
  for (;;) {
    try {
      // The work guard keeps run() from returning when idle, so a normal return means shutdown.
      // After an exception it can be called again without restarting the context.
      context.run();
      return;
    } catch (...) {
      log_failure("worker handler", std::current_exception());
    }
  }
}

// The callback of a repeating or one-shot timer. `period` is zero for a
// one-shot timer.
void arm(std::shared_ptr<TimerHandle::State> state, std::chrono::nanoseconds period) {
  // Taken before the capture below empties `state`. The caller holds the state's mutex, and the
  // captured pointer keeps the timer alive while the wait is pending.
  auto& timer = state->timer;
  timer.async_wait([state = std::move(state), period](const std::error_code& ec) mutable {
    if (ec) return;
    {
      // cancel() may come when the expiry is already queued and asio can no longer abort it; the
      // flag catches that. The lock is released before the callback runs, so a callback can cancel
      // its own timer without deadlock.
      std::lock_guard lock(state->mutex);
      if (state->cancelled) return;
    }
    run_logged("timer callback", state->fn);
    if (period == std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    // Counting from the planned expiry avoids drift: with a 100 ms period and an expiry at 1000, a
    // callback done at 1030 gives 1100, and one done at 1250 gives 1350.
    auto next = state->timer.expiry() + period;
    const auto now = asio::steady_timer::clock_type::now();
    if (next <= now) next = now + period;  // skip ticks missed while behind
    state->timer.expires_at(next);
    // Copied, not moved, as `lock` still uses this state's mutex.
    arm(state, period);
  });
}

}  // namespace

void TimerHandle::cancel() {
  // Empty once a one-shot has fired or a cancelled wait has been dropped; cancelling then does
  // nothing.
  auto state = state_.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->cancelled = true;
  state->timer.cancel();
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      context_(static_cast<int>(std::max<std::size_t>(options_.workers, 1))),
      work_(asio::make_work_guard(context_)),
      pool_(std::make_shared<detail::BlockingPool>(options_.name + "-blocking",
                                                   options_.blocking_max,
                                                   options_.blocking_idle)) {
  const std::size_t count = std::max<std::size_t>(options_.workers, 1);
  for (std::size_t i = 0; i < count; ++i) {
    auto thread = Thread::start({.name = options_.name + "-worker"},
                                [this] { run_worker(context_); });
    if (!thread) {
      log::error(log::target::runtime, "cannot start a runtime worker: {}", thread.error());
      continue;
    }
    workers_.push_back(std::move(*thread));
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  // Leaked on purpose: the process ends with _exit, and tasks may still be
  // running while statics are torn down.
  static auto* runtime = new Runtime();
  return *runtime;
}

asio::io_context::executor_type Runtime::executor() { return context_.get_executor(); }

void Runtime::spawn(std::move_only_function<void()> fn) {
  asio::post(context_, [fn = std::move(fn)]() mutable { run_logged("spawned job", fn); });
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(context_, std::move(task), [](std::exception_ptr error) {
    if (error) log_failure("spawned task", error);
  });
}

void Runtime::spawn_blocking(std::move_only_function<void()> fn) {
  pool_->spawn([fn = std::move(fn)]() mutable { run_logged("blocking job", fn); });
}

Task<void> Runtime::sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ignored;
  // An error goes into `ignored` instead of being thrown.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

TimerHandle Runtime::call_after(std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>(context_);
  state->fn = std::move(fn);
  TimerHandle handle{state};
  // Held while arming: with a very short delay a worker may run the handler at once, and it must
  // wait before touching the timer.
  std::lock_guard lock(state->mutex);
  state->timer.expires_after(d);
  arm(state, std::chrono::nanoseconds::zero());
  return handle;
}

TimerHandle Runtime::call_every(std::chrono::nanoseconds period,
                                std::move_only_function<void()> fn) {
  // A zero or negative period would spin a worker.
  period = std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1));
  auto state = std::make_shared<TimerHandle::State>(context_);
  state->fn = std::move(fn);
  TimerHandle handle{state};
  std::lock_guard lock(state->mutex);
  state->timer.expires_after(period);
  arm(state, period);
  return handle;
}

std::size_t Runtime::blocking_threads() const { return pool_->live_threads(); }

void Runtime::shutdown() {
  // Held to the end, so a second caller returns only after the first has finished.
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  // Dropping the work guard is not enough: a repeating timer would keep run() busy for ever.
  context_.stop();
  for (auto& worker : workers_) worker.join();
  // After the joins, no worker handler is left that could hand the pool a job.
  pool_->shutdown();
}

}  // namespace orvex::runtime
