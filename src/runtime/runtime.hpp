#pragma once
// The async runtime: a few worker threads running one asio::io_context for
// tasks and short callbacks, plus a pool of threads for blocking work (disk,
// encoders, system calls) that grows on demand and shrinks when idle.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace orvex::runtime {

struct RuntimeOptions {
  std::size_t workers = 4;
  std::chrono::milliseconds blocking_idle{10000};  // an idle blocking thread ends after this
  std::size_t blocking_max = 512;                  // beyond this many threads, jobs queue
  std::string name = "orvex-runtime";
};

// Stops future runs of a callback scheduled with call_after / call_every.
// Copies refer to the same schedule; cancel() is idempotent and thread-safe.
class TimerHandle {
 public:
  struct State;  // defined in runtime.cpp

  TimerHandle() = default;  // refers to nothing; cancel() does nothing
  void cancel();

 private:
  friend class Runtime;
  explicit TimerHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}

  std::weak_ptr<State> state_;
};

namespace detail {

class BlockingPool;

// The result of a blocking job, carried back to the awaiting coroutine.
template <class R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;

  template <class F>
  static Outcome run(F& fn) {
    Outcome out;
    try {
      out.value.emplace(fn());
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  }
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;

  template <class F>
  static Outcome run(F& fn) {
    Outcome out;
    try {
      fn();
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never destroyed.
  static Runtime& global();

  asio::io_context::executor_type executor();

  // Runs `fn` on a worker. An exception from it is logged.
  void spawn(std::move_only_function<void()> fn);
  // Runs `task` on the workers, detached. An exception ending it is logged.
  void spawn(Task<void> task);
  // Runs `fn` on the blocking pool. An exception from it is logged.
  void spawn_blocking(std::move_only_function<void()> fn);

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
  // executor with the result; an exception from `fn` is rethrown there.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F fn);

  // Suspends the awaiting coroutine for `d` without holding a worker.
  Task<void> sleep_for(std::chrono::nanoseconds d);

  // Runs `fn` on a worker once, after `d`.
  TimerHandle call_after(std::chrono::nanoseconds d, std::move_only_function<void()> fn);
  // Runs `fn` on a worker every `period` until cancelled. Ticks are kept on
  // the original schedule; ticks missed while behind are skipped, not bunched.
  TimerHandle call_every(std::chrono::nanoseconds period, std::move_only_function<void()> fn);

  // Live blocking-pool threads.
  std::size_t blocking_threads() const;

  // Stops the workers and the blocking pool and joins their threads. Blocking
  // jobs already running finish first; queued ones are dropped. Idempotent.
  void shutdown();

 private:
  RuntimeOptions options_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<Thread> workers_;
  std::shared_ptr<detail::BlockingPool> pool_;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

template <class F>
Task<std::invoke_result_t<F>> Runtime::blocking(F fn) {
  using Out = detail::Outcome<std::invoke_result_t<F>>;
  auto initiate = [this, &fn](auto handler) {
    spawn_blocking([fn = std::move(fn), handler = std::move(handler)]() mutable {
      Out out = Out::run(fn);
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  Out out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      initiate, asio::use_awaitable);
  co_return out.take();
}

}  // namespace orvex::runtime
