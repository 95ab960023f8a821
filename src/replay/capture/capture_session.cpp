/*
 * Ties one capture run together: start_capture resolves the target, starts the component and
 * returns a CaptureSession that owns it. The session and the frame handler share one stop flag, so
 * the handler can see a stop before the component is told to end. Assignment and destruction both
 * go through stop_capture, which takes the component out of the session and keeps its ending
 * error.
 */
#include "replay/capture/capture_session.hpp"

#include "replay/profile/config_rules.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::replay::capture {

CaptureSession::CaptureSession(std::shared_ptr<std::atomic<bool>> flag, std::unique_ptr<RunningCapture> running)
    : stop_flag(std::move(flag)), control(std::move(running)) {}

CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
  // The capture held so far is stopped before its members are overwritten. stop_capture also
  // writes ended_, so the other session's value has to be taken after it.
  if (this != &other) {
    stop_capture(*this);
    stop_flag = std::move(other.stop_flag);
    control = std::move(other.control);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

CaptureSession::~CaptureSession() { stop_capture(*this); }

std::optional<ReplayError> CaptureSession::ended_error() const {
  if (control) return control->ended_error();
  return ended_;
}

// Whole microseconds, rounded down: 60 fps gives 16666. A rate of 0 counts as 1 and gives a full
// second instead of a division by zero.
std::chrono::microseconds min_update_interval(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

std::expected<StartedCapture, ReplayError> start_capture(StartCaptureArgs args) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  const auto interval = min_update_interval(frames_per_second(args.config.framerate));
  auto target = resolve_capture_target(args.config.target, args.preferred_window);
  if (!target) return std::unexpected(target.error());
  CaptureSettings settings{target->item, interval, false, d3d11::Format::B8G8R8A8_UNorm};
  HandlerContext context{std::move(args.device_sender), args.epoch, std::move(args.frame_sender),
                         std::move(args.fps_cell), std::move(args.dropped_frames), stop_flag, args.clock};
  auto running = RunningCapture::start_free_threaded(std::move(settings), std::move(context),
                                                     std::move(args.on_capture_ended));
  if (!running) return std::unexpected(ReplayError::with_text(ReplayErrorKind::CaptureFailed, running.error()));
  return StartedCapture{target->bound_window, std::move(target->label),
                        CaptureSession(std::move(stop_flag), std::move(*running))};
}

void stop_capture(CaptureSession& session) {
  if (session.stop_flag) session.stop_flag->store(true, std::memory_order_seq_cst);
  if (!session.control) return;
  // Once the component is moved out, a second call returns above. Its error is saved before it is
  // destroyed, because ended_error() then has nothing else to ask.
  auto control = std::move(session.control);
  auto stopped = control->stop();
  session.ended_ = control->ended_error();
  if (!stopped) log::warn(log::target::capture, "RunningCapture::stop failed: {}", stopped.error());
}

}  // namespace orvex::replay::capture
