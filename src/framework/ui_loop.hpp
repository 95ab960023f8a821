#pragma once
// The UI loop: a GLib main context run on one thread. Every host enters the product
// through it; work posted from any thread runs in a later loop turn, in posting order.
// post(), quit() and call() may be used from any thread; run() binds the calling one.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/gobject_ptr.hpp"

namespace orvex::framework {

class UiLoop {
 public:
  // A fresh main context, or the global default one (the desktop host needs it,
  // since GTK attaches its sources there).
  explicit UiLoop(bool use_default_context = false);
  // Detaches the pending idle source, so a context that outlives the loop never calls
  // back into it; work still queued is dropped.
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  GMainContext* context() const { return context_; }

  // Any thread: runs fn on the UI thread in a later turn. A job that throws is
  // logged and the rest of its batch still runs.
  void post(std::move_only_function<void()> fn);
  // Runs fn at once when called on the UI thread with no posted work still to run, else
  // posts it: work done on the UI thread (an answer made there) needs no loop turn of its
  // own, and nothing overtakes what was posted before it.
  void run_or_post(std::move_only_function<void()> fn);
  bool is_ui_thread() const;

  // Runs fn on the UI thread and waits for its result: at once on the UI thread, else
  // posted (after everything posted before it) and waited for up to `limit`. None when
  // the loop did not take the job in time, is stopping, or fn threw. The outcome is one
  // decision: once the caller has been given none, fn never runs.
  template <class R>
  std::optional<R> call(std::move_only_function<R()> fn, std::chrono::milliseconds limit);

  // Makes the calling thread the UI thread and pushes the context as its thread
  // default, so sources that hosts create (libsoup's server) attach to this loop.
  // run() and run_until_idle() do it too; later calls from the same thread are no-ops.
  void bind_to_current_thread();

  // Runs the loop on the calling thread (which becomes the UI thread) until quit();
  // returns the exit code given to quit().
  int run();
  // Any thread: the loop stops after the current turn; the first code wins.
  void quit(int code);
  bool quitting() const { return exit_code().has_value(); }
  std::optional<int> exit_code() const;

  // Tests: claims the calling thread as the UI thread and runs turns until nothing
  // is pending (bounded by max_turns). Returns the number of turns run.
  int run_until_idle(int max_turns = 10000);

 private:
  static gboolean dispatch(gpointer self);
  void run_posted();
  static void log_failed_job(std::exception_ptr failure) noexcept;

  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<std::thread::id> ui_thread_{};
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t unrun_ = 0;  // posted jobs not yet run: queued or in the batch running now
  SourcePtr idle_;  // scheduled to drain queue_
  std::optional<int> exit_code_;
  bool pushed_ = false;
};

template <class R>
std::optional<R> UiLoop::call(std::move_only_function<R()> fn, std::chrono::milliseconds limit) {
  if (is_ui_thread()) {
    try {
      return fn();
    } catch (...) {
      log_failed_job(std::current_exception());
      return std::nullopt;
    }
  }
  if (quitting()) return std::nullopt;
  // Waiting -> Running -> Done on the UI thread, or Waiting -> Abandoned by the caller:
  // whichever leaves Waiting first decides.
  enum class Stage { Waiting, Running, Done, Abandoned };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Waiting;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  post([shared, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stage == Stage::Abandoned) return;
      shared->stage = Stage::Running;
    }
    std::optional<R> result;
    try {
      result.emplace(fn());
    } catch (...) {
      log_failed_job(std::current_exception());
    }
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->stage = Stage::Done;
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->changed.wait_for(lock, limit, [&] { return shared->stage != Stage::Waiting; })) {
    shared->stage = Stage::Abandoned;
    return std::nullopt;
  }
  // Started on the UI thread: its outcome is the answer.
  shared->changed.wait(lock, [&] { return shared->stage == Stage::Done; });
  return std::move(shared->result);
}

}  // namespace orvex::framework
