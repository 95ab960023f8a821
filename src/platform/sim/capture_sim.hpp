#pragma once
// Inside the capture stand-in: the state behind items, pools, frames and sessions.
#include "platform/sim/sim_only.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.hpp"
#include "runtime/thread.hpp"

namespace orvex::platform::capture {

// Result codes of the capture runtime that the common table does not hold.
inline constexpr HResult RO_E_CLOSED = hresult(0x80000013);
inline constexpr HResult E_ILLEGAL_METHOD_CALL = hresult(0x8000000E);

struct ItemState {
  MonitorHandle monitor{};  // one of the two is set
  WindowHandle window{};
  std::string name;
  std::mutex mutex;
  std::function<void()> closed;
};

struct PoolState;

struct FrameState {
  std::weak_ptr<PoolState> pool;
  std::uint64_t pool_epoch = 0;  // the buffers' generation the frame's buffer belongs to
  std::size_t buffer = 0;
  d3d11::Ref<d3d11::Texture2D> surface;
  SizeInt32 content_size;
  std::chrono::nanoseconds time{0};
  std::uint64_t sequence = 0;
  ~FrameState();
};

struct PoolBuffer {
  d3d11::Ref<d3d11::Texture2D> texture;
  bool busy = false;  // waiting in the pool or held by a frame
};

// Shared by a pool and its session thread, which holds the pool itself only while it works
// on a frame: a pool dropped without close() ends its session.
struct SessionControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  ~PoolState();
  // Creates the buffers (replacing any); fails with the device's code.
  HResult fill(d3d11::Ref<d3d11::Device> device, d3d11::Format format, int count, SizeInt32 size);
  HResult start_session();
  void stop_session();
  void release(std::uint64_t epoch, std::size_t buffer);

  std::mutex mutex;
  d3d11::Ref<d3d11::Device> device;
  d3d11::Format format = d3d11::Format::B8G8R8A8_UNorm;
  SizeInt32 size;
  std::vector<PoolBuffer> buffers;
  std::uint64_t epoch = 0;
  std::deque<std::shared_ptr<FrameState>> ready;
  std::function<void()> frame_arrived;
  bool pool_closed = false;
  HResult device_lost = S_OK;  // the removal reason, once the session noticed it

  // The session.
  std::shared_ptr<ItemState> item;
  bool border_required = true;
  std::chrono::nanoseconds min_interval{0};
  std::uint64_t sequence = 0;
  bool started = false;
  std::shared_ptr<SessionControl> control = std::make_shared<SessionControl>();
  runtime::Thread thread;
};

}  // namespace orvex::platform::capture

namespace orvex::platform::sim {

// What the capture sees of its item on the desktop now.
struct ItemView {
  bool exists = false;
  bool showing = false;   // a visible, restored window (a monitor always)
  bool changing = false;  // new content at every refresh
  std::uint64_t version = 0;  // changes when still content changes
  capture::SizeInt32 size;
  std::uint32_t refresh_hz = 60;
};

ItemView look_at(const capture::ItemState& item);

// The B8G8R8A8 texture of a pool buffer.
d3d11::TextureDesc capture_buffer_desc(d3d11::Format format, capture::SizeInt32 size);

// Capture sessions started and not yet ended (from the start call until their thread ends),
// and frames delivered since the process started.
int running_capture_sessions();
std::uint64_t delivered_capture_frames();
// Looks at their item that the session threads have finished (each with its frame, when it
// made one) since the process started. With one session running, a look that began before
// a change has ended once the count passes a value read after the change.
std::uint64_t capture_ticks();
void count_capture_tick();
void count_running_session(int delta);

// A delivered frame as a test reads it back: the sequence number its picture carries, its
// capture time and the time the consumer took it from the pool (-1 until then), on the
// desktop's clock in microseconds since the clock's epoch.
struct DeliveredFrame {
  std::uint64_t sequence = 0;
  std::int64_t time_us = 0;
  std::int64_t taken_us = -1;
};
// Counts the frame and keeps it among the last few thousand delivered.
void count_delivered_frame(DeliveredFrame frame);
// Notes when the newest kept frame of `sequence` was taken from its pool.
void note_frame_taken(std::uint64_t sequence, std::int64_t taken_us);
// The frames kept, oldest first.
std::vector<DeliveredFrame> recent_delivered_frames();

}  // namespace orvex::platform::sim
