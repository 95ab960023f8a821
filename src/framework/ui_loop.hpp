#pragma once
// The UI loop: a GLib main context run on one thread. Every host enters the product
// through it; work posted from any thread runs in a later loop turn, in posting order.
#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orvex::framework {

class UiLoop {
 public:
  // A fresh main context, or the global default one (the desktop host needs it,
  // since GTK attaches its sources there).
  explicit UiLoop(bool use_default_context = false);
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  GMainContext* context() const { return context_; }

  // Any thread: runs fn on the UI thread in a later turn.
  void post(std::move_only_function<void()> fn);
  bool is_ui_thread() const;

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

  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<std::thread::id> ui_thread_{};
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  bool scheduled_ = false;
  std::optional<int> exit_code_;
  bool pushed_ = false;
};

}  // namespace orvex::framework
