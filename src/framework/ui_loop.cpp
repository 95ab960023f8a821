// The UI loop's queue of posted work and its one idle source. The queue and the
// source pointer are guarded by mutex_; jobs run outside it, on the UI thread.
#include "framework/ui_loop.hpp"

#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework {

UiLoop::UiLoop(bool use_default_context)
    : context_(use_default_context ? g_main_context_ref(g_main_context_default()) : g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {}

UiLoop::~UiLoop() {
  SourcePtr idle;  // destroyed (detached from the context) and released here
  {
    std::lock_guard lock(mutex_);
    idle = std::move(idle_);
  }
  idle.reset();
  if (pushed_ && is_ui_thread()) g_main_context_pop_thread_default(context_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void UiLoop::bind_to_current_thread() {
  if (pushed_ && is_ui_thread()) return;
  ui_thread_.store(std::this_thread::get_id());
  if (!pushed_ && context_ != g_main_context_default()) g_main_context_push_thread_default(context_);
  pushed_ = true;
}

bool UiLoop::is_ui_thread() const { return ui_thread_.load() == std::this_thread::get_id(); }

void UiLoop::post(std::move_only_function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  ++unrun_;
  if (idle_ != nullptr) return;
  // One idle source drains what was queued before it ran; later posts schedule the
  // next one, so a post always runs in a later turn than the one that posted it.
  idle_.reset(g_idle_source_new());
  g_source_set_priority(idle_.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(idle_.get(), &UiLoop::dispatch, this, nullptr);
  g_source_attach(idle_.get(), context_);
}

void UiLoop::run_or_post(std::move_only_function<void()> fn) {
  if (is_ui_thread()) {
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      now = unrun_ == 0;
    }
    if (now) {
      try {
        fn();
      } catch (...) {
        log_failed_job(std::current_exception());
      }
      return;
    }
  }
  post(std::move(fn));
}

gboolean UiLoop::dispatch(gpointer self) {
  static_cast<UiLoop*>(self)->run_posted();
  return G_SOURCE_REMOVE;
}

void UiLoop::run_posted() {
  std::deque<std::move_only_function<void()>> batch;
  SourcePtr idle;  // the context keeps its own reference while the source dispatches
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    idle = std::move(idle_);
  }
  // GLib called us: nothing may unwind into it, and one failing job must not cost the
  // others of the batch (answers, events) their turn.
  for (auto& fn : batch) {
    {
      std::lock_guard lock(mutex_);
      --unrun_;  // what this job does at once comes after it, and before nothing posted
    }
    try {
      fn();
    } catch (...) {
      log_failed_job(std::current_exception());
    }
  }
}

void UiLoop::log_failed_job(std::exception_ptr failure) noexcept {
  try {
    log::error(log::target::framework, "work on the UI thread failed: {}", runtime::detail::exception_text(failure));
  } catch (...) {
  }
}

int UiLoop::run() {
  bind_to_current_thread();
  if (!quitting()) g_main_loop_run(loop_);
  return exit_code().value_or(0);
}

void UiLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  // g_main_loop_quit is thread-safe and wakes the context.
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
}

std::optional<int> UiLoop::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int UiLoop::run_until_idle(int max_turns) {
  bind_to_current_thread();
  int turns = 0;
  while (turns < max_turns && g_main_context_iteration(context_, FALSE)) ++turns;
  return turns;
}

}  // namespace orvex::framework
