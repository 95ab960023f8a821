// The capture thread: a device, an item, a frame pool and a session of its own, and the
// loop that hands the session's frames to the frame handler.
#include <fmt/format.h>

#include "platform/adapters.hpp"
#include "platform/capture.hpp"
#include "platform/system_error.hpp"
#include "replay/capture/capture_thread.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::replay::capture {

namespace wgc = orvex::platform::capture;

namespace {

constexpr int kPoolBuffers = 2;

std::unexpected<std::string> failed(std::string_view what, platform::HResult hr) {
  return std::unexpected(fmt::format("{}: {}", what, platform::system_error_text(hr)));
}

// The same text as failed() gives, wrapped as a CaptureFailed error: opening reports plain text to
// the starter, while the running loop reports ReplayErrors.
std::unexpected<ReplayError> capture_failed(std::string_view what, platform::HResult hr) {
  return std::unexpected(ReplayError::with_text(ReplayErrorKind::CaptureFailed, failed(what, hr).error()));
}

// Members are destroyed in reverse order: the handler, with its frame sender, goes first and this
// device reference last.
struct Capture {
  d3d11::Ref<d3d11::Device> device;
  wgc::CaptureItem item;
  wgc::FramePool pool;
  wgc::CaptureSession session;
  CaptureHandler handler;
};

// Gives the handler the thread's own halted flag: halt() only sets it, and take_frames and the
// message loop see it at their next test. It holds a reference, so it must not outlive the state.
class HaltControl final : public CaptureControl {
 public:
  explicit HaltControl(std::atomic<bool>& halted) : halted_(halted) {}
  void halt() override { halted_.store(true); }

 private:
  std::atomic<bool>& halted_;
};

std::expected<d3d11::Ref<d3d11::Device>, std::string> create_capture_device() {
  const auto adapters = platform::enum_adapters();
  if (adapters.empty()) return failed("No graphics adapter", platform::DXGI_ERROR_NOT_FOUND);
  auto device = d3d11::create_device(adapters.front());
  if (!device) return failed("Failed to create the Direct3D 11 device", device.error());
  // A call that succeeds but yields no device is reported as E_POINTER, so the caller can
  // dereference the result without a test.
  if (!*device) return failed("Failed to create the Direct3D 11 device", platform::E_POINTER);
  return std::move(*device);
}

std::expected<wgc::CaptureItem, std::string> create_item(const CaptureItemSource& source) {
  auto item = std::holds_alternative<platform::MonitorHandle>(source)
                  ? wgc::create_item_for_monitor(std::get<platform::MonitorHandle>(source))
                  : wgc::create_item_for_window(std::get<platform::WindowHandle>(source));
  if (!item) return failed("Failed to create the capture item", item.error());
  return std::move(*item);
}

std::expected<wgc::CaptureSession, std::string> create_session(wgc::FramePool& pool, const wgc::CaptureItem& item,
                                                               const CaptureSettings& settings) {
  auto session = pool.create_capture_session(item);
  if (!session) return failed("Failed to create the capture session", session.error());
  if (auto hr = session->set_border_required(settings.border_required); platform::failed(hr))
    return failed("Failed to turn off the capture border", hr);
  if (auto hr = session->set_min_update_interval(settings.min_update_interval); platform::failed(hr))
    return failed("Failed to set the minimum update interval", hr);
  return std::move(*session);
}

// Builds everything the capture needs, in the order Graphics Capture wants it, and the
// frame handler, then starts the session.
std::expected<Capture, std::string> open_capture(CaptureThreadState& state) {
  auto device = create_capture_device();
  if (!device) return std::unexpected(device.error());
  auto immediate = (*device)->get_immediate_context();
  if (!immediate) return failed("Failed to get the immediate context", platform::E_POINTER);
  auto item = create_item(state.settings.item);
  if (!item) return std::unexpected(item.error());
  auto pool = wgc::FramePool::create_free_threaded(*device, state.settings.color_format, kPoolBuffers, item->size());
  if (!pool) return failed("Failed to create the frame pool", pool.error());
  auto session = create_session(*pool, *item, state.settings);
  if (!session) return std::unexpected(session.error());
  // The handler must exist before the session starts, since creating it switches on multithread
  // protection and hands the device to the encoder worker. It gets a copy of the device reference;
  // the capture keeps one for recreating the pool.
  auto handler = CaptureHandler::create_capture_handler(*state.context, *device, std::move(immediate));
  // The handler has moved the senders out by now, so the context cannot serve again; what is left
  // goes whether or not the handler was built.
  state.context.reset();
  // The start reply carries text only, so the error's kind ends here.
  if (!handler) return std::unexpected(display_replay_error(handler.error()));
  Capture capture{std::move(*device), std::move(*item), std::move(*pool), std::move(*session), std::move(*handler)};
  // Both callbacks are registered before start_capture, because an event raised earlier than its
  // callback would be missed. They only post a message, without waiting, and each holds its own
  // copy of the sender rather than the state.
  capture.pool.on_frame_arrived([post = state.post]() mutable { post.try_send(CaptureMessage::FrameArrived); });
  capture.item.on_closed([post = state.post]() mutable { post.try_send(CaptureMessage::ItemClosed); });
  if (auto hr = capture.session.start_capture(); platform::failed(hr)) {
    capture.pool.close();
    return failed("Failed to start the capture", hr);
  }
  return capture;
}

// Hands every waiting frame to the handler. A frame whose content changed size makes the
// pool follow the new size; that frame (cut to the old size) is skipped. A lost device ends
// the capture: its device went to the encoder worker for the whole run, so it is not rebuilt.
std::expected<void, ReplayError> take_frames(Capture& capture, CaptureThreadState& state, wgc::SizeInt32& size) {
  // One message may stand for several frames, so frames are taken until the pool has none left.
  // size lives in the caller and carries the pool's current size from one call to the next.
  HaltControl control(state.halted);
  while (!state.halted.load()) {
    auto next = capture.pool.try_get_next_frame();
    if (!next) return capture_failed("The capture device was lost", next.error());
    if (!*next) return {};
    const auto& frame = **next;
    const auto content = frame.content_size();
    // A frame without area is passed over before the size test; otherwise the pool would be
    // recreated with an empty dimension.
    if (content.width < 1 || content.height < 1) continue;
    if (content != size) {
      // With size at 1920x1080 and content of 2560x1440, size becomes 2560x1440 and the pool is
      // recreated; later frames of that size pass the test and reach the handler.
      size = content;
      if (auto hr = capture.pool.recreate(capture.device, state.settings.color_format, kPoolBuffers, size);
          platform::failed(hr))
        return capture_failed("Failed to recreate the frame pool", hr);
      continue;
    }
    if (auto handled = capture.handler.on_frame_arrived(frame.surface(), control); !handled) return handled;
  }
  return {};
}

// The result is an error on both paths, the handler's or the fixed text, because a closed item
// means the capture ended by itself.
std::optional<ReplayError> item_closed(Capture& capture) {
  if (auto closed = capture.handler.on_capture_closed(); !closed) return closed.error();
  return ReplayError::with_text(ReplayErrorKind::CaptureFailed, "Capture item closed");
}

}  // namespace

void CaptureThreadState::finish(std::optional<ReplayError> error, std::optional<ReplayError> ended_by_itself) {
  {
    std::lock_guard lock(mutex);
    thread_error = error;
    ended_error = ended_by_itself;
  }
  // Called after the lock is released, so a callback that takes the same mutex does not deadlock.
  if (ended_by_itself && on_ended) on_ended(*ended_by_itself);
}

void run_capture_thread(const std::shared_ptr<CaptureThreadState>& state, runtime::Receiver<CaptureMessage> queue,
                        StartReply started) {
  auto opened = open_capture(*state);
  if (!opened) {
    // A failed opening is answered through started alone: finish is not called, so on_ended stays
    // silent and the starter gets the text.
    std::move(started).send(std::unexpected(opened.error()));
    return;
  }
  std::move(started).send({});
  Capture& capture = *opened;
  wgc::SizeInt32 size = capture.item.size();
  std::optional<ReplayError> error, ended;
  // A halt, Quit or a closed queue ends the loop without an error. A closed item sets only ended;
  // a failure in take_frames sets both, so it also counts as the thread's own error.
  while (!state->halted.load() && !error && !ended) {
    auto message = queue.recv();
    if (!message || *message == CaptureMessage::Quit) break;
    if (*message == CaptureMessage::ItemClosed) {
      ended = item_closed(capture);
    } else if (auto taken = take_frames(capture, *state, size); !taken) {
      error = ended = taken.error();
    }
  }
  // The flag is set however the loop ended. finish comes after both closings, so on_ended runs
  // when the session and pool are already closed.
  state->halted.store(true);
  capture.session.close();
  capture.pool.close();
  state->finish(error, ended);
}

}  // namespace orvex::replay::capture
