#pragma once
// Screen and window capture (Windows Graphics Capture) as the product uses it: a capture
// item for a monitor or a window, a free-threaded frame pool of Direct3D textures, and a
// capture session that fills the pool from a thread of its own.
//
// The pool raises "frame arrived" on that thread when a new frame waits in it; the frame
// taken with try_get_next_frame holds one of the pool's buffers until it is dropped. A
// frame comes only when the captured content changed, at most once per refresh of the
// display and no more often than the session's minimum update interval. The item raises
// "closed" (on the same thread) when its window or monitor goes away; no frame follows.
// A minimised or hidden window gives no frames until it is shown again. When the item's
// size changes, frames keep the pool's size (the content cut or padded) and report the new
// content size until the pool is recreated with it. When the pool's device is removed (a
// driver reset), no frame can be made on it: "frame arrived" is raised once more and
// try_get_next_frame fails with the removal reason until the pool is recreated on a
// working device.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/d3d11.hpp"
#include "platform/system_error.hpp"
#include "platform/windows.hpp"

namespace orvex::platform::capture {

struct SizeInt32 {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const SizeInt32&) const = default;
};

struct ItemState;
struct PoolState;
struct FrameState;

// What is captured. Copies refer to the same item.
class CaptureItem {
 public:
  // The item's size now (the window's outer size, or the monitor's).
  SizeInt32 size() const;
  std::string display_name() const;
  // Raised once, on the capture thread, when the window or monitor goes away.
  void on_closed(std::function<void()> handler) const;

  explicit CaptureItem(std::shared_ptr<ItemState> state) : state_(std::move(state)) {}
  const std::shared_ptr<ItemState>& state() const { return state_; }

 private:
  std::shared_ptr<ItemState> state_;
};

// CreateForMonitor / CreateForWindow. E_INVALIDARG for a handle that names nothing.
std::expected<CaptureItem, HResult> create_item_for_monitor(MonitorHandle monitor);
std::expected<CaptureItem, HResult> create_item_for_window(WindowHandle window);

// One captured frame; holds its pool buffer until dropped.
class CaptureFrame {
 public:
  // The B8G8R8A8 texture holding the frame (the pool's size).
  const d3d11::Ref<d3d11::Texture2D>& surface() const;
  // The size of the captured content when the frame was taken.
  SizeInt32 content_size() const;
  // The capture clock's time of the frame.
  std::chrono::nanoseconds system_relative_time() const;
  // Frames of a session count up from 1 (the test pattern shows the number).
  std::uint64_t sequence() const;

  explicit CaptureFrame(std::shared_ptr<FrameState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<FrameState> state_;
};

class CaptureSession;

// A free-threaded frame pool. Copies refer to the same pool.
class FramePool {
 public:
  // Direct3D11CaptureFramePool::CreateFreeThreaded: `buffers` textures of `size` in
  // `format` (B8G8R8A8_UNorm) on `device`.
  static std::expected<FramePool, HResult> create_free_threaded(d3d11::Ref<d3d11::Device> device,
                                                                d3d11::Format format, int buffers,
                                                                SizeInt32 size);

  // Replaces the buffers (frames already taken keep theirs); waiting frames are dropped.
  HResult recreate(d3d11::Ref<d3d11::Device> device, d3d11::Format format, int buffers, SizeInt32 size);
  // The oldest waiting frame, if any; the removal reason once the pool's device is lost.
  std::expected<std::optional<CaptureFrame>, HResult> try_get_next_frame();
  // Raised on the capture thread each time a frame is put in the pool.
  void on_frame_arrived(std::function<void()> handler);
  std::expected<CaptureSession, HResult> create_capture_session(const CaptureItem& item);
  // Stops the session (if any) and frees the buffers; idempotent.
  void close();

  explicit FramePool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  const std::shared_ptr<PoolState>& state() const { return state_; }

 private:
  std::shared_ptr<PoolState> state_;
};

// GraphicsCaptureSession.
class CaptureSession {
 public:
  // IsBorderRequired (the yellow frame around a captured window).
  HResult set_border_required(bool required);
  // MinUpdateInterval: frames come at most this often.
  HResult set_min_update_interval(std::chrono::nanoseconds interval);
  // Starts the session's thread; frames begin to arrive.
  HResult start_capture();
  // Stops the thread and waits for it (never call from a frame or close handler);
  // idempotent.
  void close();

  explicit CaptureSession(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<PoolState> state_;
};

// GraphicsCaptureSession::IsSupported.
bool capture_supported();

}  // namespace orvex::platform::capture
