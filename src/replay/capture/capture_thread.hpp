#pragma once
// Inside the capture-session component: the state shared by a RunningCapture and its
// capture thread, and the thread's body.
#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "replay/capture/capture_component.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/thread.hpp"

namespace orvex::replay::capture {

// The capture thread's messages.
enum class CaptureMessage { FrameArrived, ItemClosed, Quit };

using StartReply = runtime::OneshotSender<std::expected<void, std::string>>;

struct CaptureThreadState {
  CaptureThreadState(CaptureSettings s, HandlerContext c, std::function<void(const ReplayError&)> ended,
                     runtime::Sender<CaptureMessage> sender)
      : settings(std::move(s)), context(std::move(c)), on_ended(std::move(ended)), post(std::move(sender)) {}

  // Records how the thread ended (on the capture thread).
  void finish(std::optional<ReplayError> thread_error, std::optional<ReplayError> ended_by_itself);

  CaptureSettings settings;
  std::optional<HandlerContext> context;  // taken by the thread when it builds the handler
  std::function<void(const ReplayError&)> on_ended;
  runtime::Sender<CaptureMessage> post;  // the thread's message queue
  std::atomic<bool> halted{false};

  mutable std::mutex mutex;
  std::optional<runtime::Thread> thread;  // taken out by the first stop
  bool ended_abnormally = false;
  std::optional<ReplayError> thread_error;
  std::optional<ReplayError> ended_error;
};

// The capture thread's body: builds the capture, answers `started`, serves the messages
// until halted, and closes the capture.
void run_capture_thread(const std::shared_ptr<CaptureThreadState>& state,
                        runtime::Receiver<CaptureMessage> queue, StartReply started);

}  // namespace orvex::replay::capture
