#pragma once
// The capture-session component: finds monitors and windows to capture, and runs a
// Graphics Capture session on a thread of its own with a Direct3D device of its own,
// calling the frame handler for every frame on that thread.
//
// The capture thread serves a message queue: "frame arrived" and "item closed" from the
// session, "quit" from stop(). A capture ends when it is stopped, when the handler halts
// it, when the handler fails or when the captured item closes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/windows.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/replay_error.hpp"

namespace orvex::replay::capture {

inline constexpr std::string_view kMonitorNotFound = "Failed to find the specified monitor.";

// The n-th monitor (n >= 1) in enumeration order.
std::expected<platform::MonitorHandle, std::string> find_monitor_by_index(std::uint64_t n);
// The capturable window titled exactly `title`, else the first whose title contains it.
std::expected<platform::WindowHandle, std::string> find_window_by_title(std::string_view title);

using CaptureItemSource = std::variant<platform::MonitorHandle, platform::WindowHandle>;

struct CaptureSettings {
  CaptureItemSource item;
  std::chrono::nanoseconds min_update_interval{0};
  bool border_required = false;
  d3d11::Format color_format = d3d11::Format::B8G8R8A8_UNorm;
};

struct CaptureThreadState;

class RunningCapture {
 public:
  // Starts the capture thread and waits until it has created its session and the frame
  // handler (the result), or failed (its error text). `on_ended` is called on the capture
  // thread when the capture ends by itself: the item closed or the handler failed.
  static std::expected<std::unique_ptr<RunningCapture>, std::string> start_free_threaded(
      CaptureSettings settings, HandlerContext context, std::function<void(const ReplayError&)> on_ended = {});
  ~RunningCapture();  // stops a capture that was not stopped
  RunningCapture(const RunningCapture&) = delete;
  RunningCapture& operator=(const RunningCapture&) = delete;

  // Halts the capture, ends its thread and joins it. The error is the stop's own or the
  // one the capture thread ended with.
  std::expected<void, std::string> stop();

  // Why the capture ended by itself, once it has (none while it runs, or when it was halted).
  std::optional<ReplayError> ended_error() const;

 private:
  explicit RunningCapture(std::shared_ptr<CaptureThreadState> state) : state_(std::move(state)) {}
  std::shared_ptr<CaptureThreadState> state_;
};

}  // namespace orvex::replay::capture
