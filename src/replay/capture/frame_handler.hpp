#pragma once
// The frame handler: the program's side of a running capture. On the capture thread it
// paces the frames to the configured rate (a frame is kept once 92 % of the frame interval
// has passed since the last kept one), copies each kept frame into a free one of four
// pool textures and offers it to the encoder worker without waiting. A frame that cannot
// be handed over (no free texture, queue full or closed) is counted as dropped.
//
// Frame queue: capacity 4, drop newest (the offer never waits), drops counted in
// `dropped_frames`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/d3d11.hpp"
#include "replay/replay_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace orvex::replay::capture {

namespace d3d11 = orvex::platform::d3d11;

inline constexpr std::size_t kPoolSize = 4;
inline constexpr std::size_t kFrameQueueCapacity = 4;

// One pool texture; `in_use` while a CapturedFrame holds it.
struct PooledTexture {
  d3d11::Ref<d3d11::Texture2D> texture;
  std::atomic<bool> in_use{false};
};

// A kept frame on its way to the encoder worker. Dropping it frees its pool slot.
class CapturedFrame {
 public:
  CapturedFrame(d3d11::Ref<d3d11::Texture2D> texture, std::uint64_t timestamp_us,
                std::shared_ptr<PooledTexture> slot, std::uint32_t width, std::uint32_t height);
  CapturedFrame(CapturedFrame&&) noexcept = default;
  CapturedFrame& operator=(CapturedFrame&& other) noexcept;
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;
  ~CapturedFrame();

  d3d11::Ref<d3d11::Texture2D> texture;  // the pool texture holding the B8G8R8A8 copy
  std::uint64_t timestamp_us = 0;         // since the run's epoch
  std::shared_ptr<PooledTexture> slot;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

 private:
  void free_slot() noexcept;
};

using FrameSender = runtime::Sender<CapturedFrame>;
using FrameReceiver = runtime::Receiver<CapturedFrame>;
using DeviceSender = runtime::OneshotSender<d3d11::Ref<d3d11::Device>>;

// The frame queue between the capture and the encoder worker.
inline std::pair<FrameSender, FrameReceiver> frame_queue() {
  return runtime::channel<CapturedFrame>(kFrameQueueCapacity);
}

// What the engine hands to the capture for the handler.
struct HandlerContext {
  std::optional<DeviceSender> device_sender;  // the capture device goes to the encoder worker once
  std::chrono::steady_clock::time_point epoch;
  FrameSender frame_sender;
  std::shared_ptr<std::atomic<std::uint32_t>> fps_cell;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  const runtime::Clock* clock = &runtime::system_clock();  // frame times are read from it
};

// How the handler halts the capture it runs in.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  virtual void halt() = 0;
};

// Switches on the device's multithread protection (the immediate context is then shared
// safely with the encoder worker). Harmless when already on.
std::expected<void, ReplayError> enable_multithread_protection(d3d11::Device& device);

class CaptureHandler {
 public:
  // Protects the device, hands it to the encoder worker (once per run) and builds the
  // handler with an empty pool. Takes the context's frame sender and device sender.
  static std::expected<CaptureHandler, ReplayError> create_capture_handler(HandlerContext& context,
                                                                           d3d11::Ref<d3d11::Device> device,
                                                                           d3d11::Ref<d3d11::DeviceContext> immediate);

  // One captured frame; an error ends the capture.
  std::expected<void, ReplayError> on_frame_arrived(const d3d11::Ref<d3d11::Texture2D>& frame, CaptureControl& control);
  // The captured window or monitor went away.
  std::expected<void, ReplayError> on_capture_closed();

  // The pool as it stands (tests).
  const std::vector<std::shared_ptr<PooledTexture>>& pool() const { return pool_; }

 private:
  CaptureHandler(HandlerContext& context, d3d11::Ref<d3d11::Device> device, d3d11::Ref<d3d11::DeviceContext> immediate);
  std::uint64_t now_us() const;
  bool paced_out(std::uint64_t now_us) const;
  std::expected<void, ReplayError> rebuild_pool(const d3d11::TextureDesc& frame_desc);
  std::shared_ptr<PooledTexture> claim_slot();

  std::vector<std::shared_ptr<PooledTexture>> pool_;
  std::chrono::steady_clock::time_point epoch_;
  FrameSender frame_sender_;
  d3d11::Ref<d3d11::Device> device_;
  d3d11::Ref<d3d11::DeviceContext> context_;
  std::shared_ptr<std::atomic<std::uint32_t>> fps_cell_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  const runtime::Clock* clock_;
  std::uint64_t last_frame_us_ = 0;
  std::uint32_t pool_width_ = 0;
  std::uint32_t pool_height_ = 0;
};

}  // namespace orvex::replay::capture
