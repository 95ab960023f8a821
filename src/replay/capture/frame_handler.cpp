/*
 * Turns frames of the capture session into CapturedFrames for the encoder worker. on_frame_arrived
 * checks for a stop, paces, rebuilds the texture pool if the size changed, claims a slot, copies
 * the frame and offers it to the queue. The slot's in_use flag links the two sides: claim_slot
 * sets it, and the destruction of the CapturedFrame clears it, wherever that happens.
 * create_capture_handler has to run first, as it protects the device before sharing it.
 */
#include "replay/capture/frame_handler.hpp"

#include <fmt/format.h>

#include "platform/system_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::replay::capture {

namespace {

ReplayError capture_failed(std::string text) { return ReplayError::with_text(ReplayErrorKind::CaptureFailed, std::move(text)); }

// Size, format, mip levels, array size and sampling follow the frame because copy_resource needs
// matching textures. Usage and flags are the pool's own, whatever the frame's texture was made
// with.
d3d11::TextureDesc pool_desc(const d3d11::TextureDesc& frame) {
  d3d11::TextureDesc desc;
  desc.width = frame.width;
  desc.height = frame.height;
  desc.mip_levels = frame.mip_levels;
  desc.array_size = frame.array_size;
  desc.format = frame.format;
  desc.sample_count = frame.sample_count;
  desc.sample_quality = frame.sample_quality;
  desc.usage = d3d11::Usage::Default;
  desc.bind_flags = d3d11::bind::render_target | d3d11::bind::shader_resource;
  desc.cpu_access_flags = 0;
  desc.misc_flags = 0;
  return desc;
}

}  // namespace

// ---- CapturedFrame ---------------------------------------------------------------------

CapturedFrame::CapturedFrame(d3d11::Ref<d3d11::Texture2D> texture_ref, std::uint64_t timestamp,
                             std::shared_ptr<PooledTexture> pool_slot, std::uint32_t w, std::uint32_t h)
    : texture(std::move(texture_ref)), timestamp_us(timestamp), slot(std::move(pool_slot)), width(w), height(h) {}

CapturedFrame& CapturedFrame::operator=(CapturedFrame&& other) noexcept {
  if (this != &other) {
    // The slot held so far is released before it is overwritten, or it would stay in use. The
    // other frame's slot pointer is null after the move, so its destructor frees nothing.
    free_slot();
    texture = std::move(other.texture);
    timestamp_us = other.timestamp_us;
    slot = std::move(other.slot);
    width = other.width;
    height = other.height;
  }
  return *this;
}

CapturedFrame::~CapturedFrame() { free_slot(); }

// The slot is marked free first, then the texture and slot references go.
void CapturedFrame::free_slot() noexcept {
  // After a pool rebuild this may be the last reference to the slot, so the flag has to be cleared
  // before the reset below. A moved-from frame has no slot and skips this.
  if (slot) slot->in_use.store(false);
  texture.reset();
  slot.reset();
}

// ---- handler ----------------------------------------------------------------------------

std::expected<void, ReplayError> enable_multithread_protection(d3d11::Device& device) {
  auto multithread = device.query_multithread();
  if (!multithread)
    return std::unexpected(ReplayError::with_text(
        ReplayErrorKind::EncoderInit,
        fmt::format("ID3D11Multithread cast failed: {}", platform::system_error_text(multithread.error()))));
  if (!*multithread)
    return std::unexpected(ReplayError::with_text(
        ReplayErrorKind::EncoderInit,
        fmt::format("ID3D11Multithread cast failed: {}", platform::system_error_text(platform::E_POINTER))));
  (*multithread)->set_multithread_protected(true);
  return {};
}

CaptureHandler::CaptureHandler(HandlerContext& context, d3d11::Ref<d3d11::Device> device,
                               d3d11::Ref<d3d11::DeviceContext> immediate)
    : epoch_(context.epoch),
      frame_sender_(std::move(context.frame_sender)),
      device_(std::move(device)),
      context_(std::move(immediate)),
      fps_cell_(context.fps_cell),
      dropped_frames_(context.dropped_frames),
      stop_flag_(context.stop_flag),
      clock_(context.clock != nullptr ? context.clock : &runtime::system_clock()) {
  pool_.reserve(kPoolSize);
}

std::expected<CaptureHandler, ReplayError> CaptureHandler::create_capture_handler(
    HandlerContext& context, d3d11::Ref<d3d11::Device> device, d3d11::Ref<d3d11::DeviceContext> immediate) {
  // Protection comes before the hand-over, so the encoder worker receives a device that already
  // has it.
  if (auto protection = enable_multithread_protection(*device); !protection)
    return std::unexpected(protection.error());
  if (context.device_sender) {
    auto sender = std::move(*context.device_sender);
    context.device_sender.reset();
    // A receiver that is gone already simply drops the reference.
    std::move(sender).send(device);
  }
  return CaptureHandler(context, std::move(device), std::move(immediate));
}

// Microseconds since the epoch, rounded down: 2 s and 500001900 ns give 2000000 + 500001 =
// 2500001. A clock reading before the epoch gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t CaptureHandler::now_us() const {
  const auto since = clock_->now() - epoch_;
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000 + static_cast<std::uint64_t>(nanos.count()) / 1000;
}

// True when the frame comes too early: less than 92 % of the frame interval after the last
// kept frame.
bool CaptureHandler::paced_out(std::uint64_t now) const {
  // Zero stands for no frame kept yet, so the first frame is never paced out.
  if (last_frame_us_ == 0) return false;
  // The rate is read anew for each frame, so a change applies while the capture runs. At 60 fps
  // the interval is 16666 us and the limit 15332: a frame 15331 us after the last is refused, one
  // at 15332 is kept. The margin lets through frames that arrive slightly early.
  const std::uint32_t fps = std::max<std::uint32_t>(fps_cell_->load(), 1);
  const std::uint32_t interval_us = 1'000'000u / fps;
  const std::uint64_t elapsed = now > last_frame_us_ ? now - last_frame_us_ : 0;
  return elapsed < std::uint64_t{interval_us} * 92 / 100;
}

std::expected<void, ReplayError> CaptureHandler::rebuild_pool(const d3d11::TextureDesc& frame) {
  pool_.clear();  // frames in flight keep their own references
  const auto desc = pool_desc(frame);
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    auto texture = device_->create_texture_2d(desc);
    if (!texture)
      return std::unexpected(
          capture_failed(fmt::format("CreateTexture2D pool failed: {}", platform::system_error_text(texture.error()))));
    if (!*texture) return std::unexpected(capture_failed("CreateTexture2D returned null GPU surface"));
    auto slot = std::make_shared<PooledTexture>();
    slot->texture = std::move(*texture);
    pool_.push_back(std::move(slot));
  }
  // The size is recorded only once all textures exist. A failure above leaves a short pool, which
  // the caller's size test would also catch.
  pool_width_ = frame.width;
  pool_height_ = frame.height;
  return {};
}

std::shared_ptr<PooledTexture> CaptureHandler::claim_slot() {
  // The exchange tests and sets the flag in one step, while a CapturedFrame destroyed on another
  // thread may be clearing it. With every slot in use the result is null and the caller drops the
  // frame.
  for (const auto& slot : pool_) {
    bool expected = false;
    if (slot->in_use.compare_exchange_strong(expected, true)) return slot;
  }
  return nullptr;
}

std::expected<void, ReplayError> CaptureHandler::on_frame_arrived(const d3d11::Ref<d3d11::Texture2D>& frame,
                                                                  CaptureControl& control) {
  // A stop or a closed queue halts the capture but returns success, so it ends without an error.
  if (stop_flag_->load() || frame_sender_.is_closed()) {
    control.halt();
    return {};
  }
  const std::uint64_t now = now_us();
  if (paced_out(now)) return {};
  // Set before a slot is claimed, so a frame dropped below still uses up its interval and the next
  // one is paced from it.
  last_frame_us_ = now;
  const auto& desc = frame->desc();
  if (desc.width != pool_width_ || desc.height != pool_height_ || pool_.size() != kPoolSize) {
    if (auto rebuilt = rebuild_pool(desc); !rebuilt) return rebuilt;
  }
  // Once claimed, the slot has to reach the CapturedFrame below, whose free_slot clears in_use; a
  // return in between would leave it claimed.
  auto slot = claim_slot();
  if (!slot) {
    dropped_frames_->fetch_add(1);
    return {};
  }
  context_->copy_resource(*slot->texture, *frame);
  // Copied out first because slot is moved in the same argument list below, where the order of
  // evaluation is not fixed.
  auto texture = slot->texture;
  CapturedFrame captured(std::move(texture), now, std::move(slot), desc.width, desc.height);
  // A refused frame is destroyed here, which frees its slot before the drop is counted.
  if (!frame_sender_.try_send(std::move(captured))) dropped_frames_->fetch_add(1);
  return {};
}

// Only logs; the capture thread turns the closing into the error that ends the capture.
std::expected<void, ReplayError> CaptureHandler::on_capture_closed() {
  log::info(log::target::capture, "WGC capture item closed");
  return {};
}

}  // namespace orvex::replay::capture
