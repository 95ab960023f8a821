// platform/capture.hpp on the virtual desktop: items, the frame pool and the session.
#include "platform/capture.hpp"
#include "platform/sim/capture_sim.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/wide_text.hpp"

namespace orvex::platform::capture {

// ---- items ------------------------------------------------------------------------------

SizeInt32 CaptureItem::size() const { return sim::look_at(*state_).size; }

std::string CaptureItem::display_name() const { return state_->name; }

// Replaces any earlier handler. The session thread takes the handler out when it finds the item
// gone, so one set after that is not called by that session.
void CaptureItem::on_closed(std::function<void()> handler) const {
  std::lock_guard lock(state_->mutex);
  state_->closed = std::move(handler);
}

std::expected<CaptureItem, HResult> create_item_for_monitor(MonitorHandle monitor) {
  // An injected failure is answered before any real check, here and in the other calls that use
  // take_failure.
  if (auto hr = sim::take_failure("CreateForMonitor")) return std::unexpected(*hr);
  auto state = std::make_shared<ItemState>();
  state->monitor = monitor;
  if (!sim::look_at(*state).exists) return std::unexpected(E_INVALIDARG);
  auto info = monitor_info(monitor);
  // The name is fixed when the item is created; display_name() does not follow later changes.
  state->name = info ? info->device_name : std::string("Display");
  return CaptureItem(std::move(state));
}

std::expected<CaptureItem, HResult> create_item_for_window(WindowHandle window) {
  if (auto hr = sim::take_failure("CreateForWindow")) return std::unexpected(*hr);
  auto state = std::make_shared<ItemState>();
  // Setting the window is what makes look_at take its window branch; the monitor stays at its
  // default.
  state->window = window;
  if (!sim::look_at(*state).exists) return std::unexpected(E_INVALIDARG);
  state->name = utf8_from_utf16(window_text(window));
  return CaptureItem(std::move(state));
}

bool capture_supported() { return true; }

// ---- frames -----------------------------------------------------------------------------

const d3d11::Ref<d3d11::Texture2D>& CaptureFrame::surface() const { return state_->surface; }
// The item's size when the frame was made. After a resize it differs from the surface's size until
// the pool is recreated to match.
SizeInt32 CaptureFrame::content_size() const { return state_->content_size; }
std::chrono::nanoseconds CaptureFrame::system_relative_time() const { return state_->time; }
std::uint64_t CaptureFrame::sequence() const { return state_->sequence; }

// ---- pool ---------------------------------------------------------------------------------

std::expected<FramePool, HResult> FramePool::create_free_threaded(d3d11::Ref<d3d11::Device> device,
                                                                  d3d11::Format format, int buffers,
                                                                  SizeInt32 size) {
  if (auto hr = sim::take_failure("CreateFreeThreaded")) return std::unexpected(*hr);
  auto state = std::make_shared<PoolState>();
  if (auto hr = state->fill(std::move(device), format, buffers, size); failed(hr)) return std::unexpected(hr);
  return FramePool(std::move(state));
}

// May be called while a session runs: frames waiting in the pool are dropped, the session draws
// into the new buffers from its next delivery, and a noted device loss is cleared. Frame numbering
// goes on.
HResult FramePool::recreate(d3d11::Ref<d3d11::Device> device, d3d11::Format format, int buffers, SizeInt32 size) {
  if (auto hr = sim::take_failure("Recreate")) return *hr;
  return state_->fill(std::move(device), format, buffers, size);
}

std::expected<std::optional<CaptureFrame>, HResult> FramePool::try_get_next_frame() {
  std::lock_guard lock(state_->mutex);
  // Checked before the queue, so frames still waiting are withheld once the device is lost, until
  // recreate() succeeds.
  if (failed(state_->device_lost)) return std::unexpected(state_->device_lost);
  // An empty pool is a success without a frame, not an error.
  if (state_->ready.empty()) return std::nullopt;
  auto frame = std::move(state_->ready.front());
  state_->ready.pop_front();
  const auto taken = sim::desktop().clock().now().time_since_epoch();
  // Takes the kept-frames lock inside the pool's lock, so code holding the kept-frames lock must
  // not go on to take a pool's.
  sim::note_frame_taken(frame->sequence, std::chrono::duration_cast<std::chrono::microseconds>(taken).count());
  return CaptureFrame(std::move(frame));
}

// deliver() calls a copy of the handler, so the previous one can still run shortly after this
// returns.
void FramePool::on_frame_arrived(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->frame_arrived = std::move(handler);
}

std::expected<CaptureSession, HResult> FramePool::create_capture_session(const CaptureItem& item) {
  if (auto hr = sim::take_failure("CreateCaptureSession")) return std::unexpected(*hr);
  std::lock_guard lock(state_->mutex);
  if (state_->pool_closed) return std::unexpected(RO_E_CLOSED);
  // The item is never cleared, so a pool accepts one session in its life, even after that session
  // is closed.
  if (state_->item) return std::unexpected(E_ILLEGAL_METHOD_CALL);
  state_->item = item.state();
  return CaptureSession(state_);
}

void FramePool::close() {
  // Stops the session first and without the lock, which its last tick may need. After the join the
  // thread can add no more frames to the queue emptied below.
  state_->stop_session();
  // Waiting frames give their buffer back when destroyed, which takes the lock: they are
  // destroyed after it is released.
  std::deque<std::shared_ptr<FrameState>> waiting;
  // Both locals are declared before the lock guard, and locals are destroyed in reverse order, so
  // the mutex is free by the time their contents go.
  std::vector<PoolBuffer> buffers;
  std::lock_guard lock(state_->mutex);
  state_->pool_closed = true;
  waiting.swap(state_->ready);
  buffers.swap(state_->buffers);
}

// ---- session ----------------------------------------------------------------------------

HResult CaptureSession::set_border_required(bool required) {
  if (auto hr = sim::take_failure("IsBorderRequired")) return *hr;
  std::lock_guard lock(state_->mutex);
  state_->border_required = required;
  return S_OK;
}

HResult CaptureSession::set_min_update_interval(std::chrono::nanoseconds interval) {
  if (auto hr = sim::take_failure("MinUpdateInterval")) return *hr;
  // Zero is allowed and leaves the pace to the display's refresh rate alone.
  if (interval.count() < 0) return E_INVALIDARG;
  std::lock_guard lock(state_->mutex);
  state_->min_interval = interval;
  return S_OK;
}

HResult CaptureSession::start_capture() {
  if (auto hr = sim::take_failure("StartCapture")) return *hr;
  return state_->start_session();
}

// Leaves the pool open, so frames already waiting can still be taken, but a later start_capture
// answers RO_E_CLOSED.
void CaptureSession::close() { state_->stop_session(); }

}  // namespace orvex::platform::capture
