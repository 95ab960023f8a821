#pragma once
// Starting and stopping a capture for an engine run: resolves the target, starts the
// capture-session component with the run's frame rate and the frame handler's context,
// and stops it again exactly once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/windows.hpp"
#include "replay/capture/capture_component.hpp"
#include "replay/capture/capture_target.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/replay_error.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::capture {

// A running capture. Dropping it stops it (once, however it ends).
class CaptureSession {
 public:
  CaptureSession(std::shared_ptr<std::atomic<bool>> stop_flag, std::unique_ptr<RunningCapture> control);
  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&& other) noexcept;
  ~CaptureSession();

  // Why the capture ended by itself (its window closed, the frame handler failed), once it
  // has: a CaptureFailed error for the engine to report. None while it runs and after an
  // ordinary stop.
  std::optional<ReplayError> ended_error() const;

  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::unique_ptr<RunningCapture> control;  // taken out by the first stop

 private:
  friend void stop_capture(CaptureSession& session);
  std::optional<ReplayError> ended_;
};

struct StartCaptureArgs {
  settings::ReplayConfig config;  // its target and framerate are read
  FrameSender frame_sender;
  std::optional<DeviceSender> device_sender;
  std::shared_ptr<std::atomic<std::uint32_t>> fps_cell;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames;
  std::chrono::steady_clock::time_point epoch;
  std::optional<PreferredWindow> preferred_window;
  // Called on the capture thread when the capture ends by itself, with the error the engine
  // reports (its status and "replay-error").
  std::function<void(const ReplayError&)> on_capture_ended;
  const runtime::Clock* clock = &runtime::system_clock();
};

struct StartedCapture {
  std::optional<platform::WindowHandle> bound_window;
  std::string label;
  CaptureSession session;
};

// The minimum update interval asked of the system for a frame rate.
std::chrono::microseconds min_update_interval(std::uint32_t fps);

std::expected<StartedCapture, ReplayError> start_capture(StartCaptureArgs args);

// Sets the stop flag and, the first time, stops the component; errors are logged.
void stop_capture(CaptureSession& session);

}  // namespace orvex::replay::capture
