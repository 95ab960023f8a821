/*
 * Finds a monitor or window to capture and runs a capture on a thread of its own. Starting blocks
 * until that thread reports success or failure, so a caller holds a `RunningCapture` only once the
 * capture has started. The handle and the thread share one state object, whose mutex guards the
 * thread handle and the recorded errors. Stopping raises the halt flag, posts a quit message,
 * joins and then reports how the thread ended; the destructor does the same if nobody has stopped
 * it.
 */
#include "replay/capture/capture_component.hpp"

#include <fmt/format.h>

#include "platform/system_error.hpp"
#include "platform/wide_text.hpp"
#include "replay/capture/capture_thread.hpp"
#include "replay/capture/game_detection.hpp"

namespace orvex::replay::capture {

std::expected<platform::MonitorHandle, std::string> find_monitor_by_index(std::uint64_t n) {
  auto monitors = platform::enum_display_monitors();
  if (!monitors) return std::unexpected(platform::system_error_text(monitors.error()));
  // `n` counts from 1; rejecting 0 here also keeps `n - 1` from wrapping round.
  if (n == 0 || n > monitors->size()) return std::unexpected(std::string(kMonitorNotFound));
  return (*monitors)[n - 1];
}

std::expected<platform::WindowHandle, std::string> find_window_by_title(std::string_view title) {
  auto windows = platform::enum_child_windows(platform::desktop_window());
  if (!windows) return std::unexpected(platform::system_error_text(windows.error()));
  // A window titled exactly so wins over an earlier one whose title only contains the text
  // ("Notepad" must not bind "Untitled - Notepad" while "Notepad" itself is open).
  std::optional<platform::WindowHandle> containing;
  for (auto window : *windows) {
    if (!is_capturable_window(window)) continue;
    const auto text = platform::utf8_from_utf16(platform::window_text(window));
    if (text == title) return window;
    // Only the first partial match is kept, and the search goes on because an exact title may
    // still follow.
    if (!containing && text.find(title) != std::string::npos) containing = window;
  }
  if (containing) return *containing;
  return std::unexpected(fmt::format("Failed to find a window with the name: {}", title));
}

std::expected<std::unique_ptr<RunningCapture>, std::string> RunningCapture::start_free_threaded(
    CaptureSettings settings, HandlerContext context, std::function<void(const ReplayError&)> on_ended) {
  auto [post, queue] = runtime::unbounded_channel<CaptureMessage>();
  auto state = std::make_shared<CaptureThreadState>(std::move(settings), std::move(context), std::move(on_ended),
                                                    std::move(post));
  auto [started, start_result] = runtime::oneshot<std::expected<void, std::string>>();
  auto thread = runtime::Thread::start(
      {"wgc-capture", 0},
      [state, queue = std::move(queue), started = std::move(started)]() mutable {
        try {
          run_capture_thread(state, std::move(queue), std::move(started));
        } catch (...) {
          // An exception must not leave the thread function, so it is reduced to a flag that
          // `stop` turns into an error.
          std::lock_guard lock(state->mutex);
          state->ended_abnormally = true;
        }
      });
  if (!thread) return std::unexpected(fmt::format("Failed to start the capture thread: {}", thread.error()));
  auto result = start_result.recv();
  // No value at all means the thread ended without reporting. Either way it is joined before
  // returning, so a failed start leaves no thread behind.
  if (!result || !*result) {
    thread->join();
    return std::unexpected(result ? result->error() : std::string("The capture thread ended while starting"));
  }
  state->thread = std::move(*thread);
  return std::unique_ptr<RunningCapture>(new RunningCapture(std::move(state)));
}

std::expected<void, std::string> RunningCapture::stop() {
  state_->halted.store(true);
  std::optional<runtime::Thread> thread;
  {
    std::lock_guard lock(state_->mutex);
    // The handle is taken out under the lock but joined outside it: the thread's own exception
    // path takes this mutex, so joining while holding it could deadlock. A second `stop` finds no
    // handle and fails.
    thread.swap(state_->thread);
  }
  if (!thread) return std::unexpected(std::string("Thread handle is taken out of the struct"));
  // A thread that has ended already has dropped its queue; the post then fails and the
  // join below returns at once.
  state_->post.try_send(CaptureMessage::Quit);
  thread->join();
  // Read after the join, when the thread can no longer change them. An abnormal end takes
  // precedence over a recorded error.
  std::lock_guard lock(state_->mutex);
  if (state_->ended_abnormally) return std::unexpected(std::string("Failed to join thread"));
  if (state_->thread_error) return std::unexpected(display_replay_error(*state_->thread_error));
  return {};
}

std::optional<ReplayError> RunningCapture::ended_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended_error;
}

RunningCapture::~RunningCapture() {
  bool running;
  {
    std::lock_guard lock(state_->mutex);
    // Checked in its own scope because `stop` locks the same mutex.
    running = state_->thread.has_value();
  }
  if (running) (void)stop();
}

}  // namespace orvex::replay::capture
