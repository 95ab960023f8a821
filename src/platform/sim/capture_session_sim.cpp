// The capture stand-in's session thread: once per refresh of the display it looks at the
// captured item and, when the content changed, draws the next test-pattern frame into a
// free pool buffer and raises "frame arrived".
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/sim/capture_sim.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/test_pattern.hpp"

namespace orvex::platform::sim {

namespace {

// Process-wide totals, atomic because every session thread updates them while other threads read
// them without a lock.
std::atomic<int> g_running{0};
std::atomic<std::uint64_t> g_delivered{0};
std::atomic<std::uint64_t> g_ticks{0};

// Both comparisons are strict, so rectangles that merely share an edge do not overlap: one ending
// at right 1920 and one starting at left 1920 give 1920 > 1920, which is false.
bool overlaps(const Rect& a, const Rect& b) {
  return std::min(a.right, b.right) > std::max(a.left, b.left) && std::min(a.bottom, b.bottom) > std::max(a.top, b.top);
}

capture::SizeInt32 size_of(const Rect& r) { return {r.width(), r.height()}; }

// The first overlapping monitor in list order decides, even when a window spans two. An area on no
// monitor takes the first monitor's rate, and a desktop without monitors gives 60. run_session
// divides by the result.
std::uint32_t refresh_at(const DesktopState& state, const Rect& area) {
  for (const auto& m : state.monitors)
    if (overlaps(m.rect, area)) return m.refresh_hz;
  return state.monitors.empty() ? 60 : state.monitors.front().refresh_hz;
}

ItemView look_at_window(const DesktopState& state, WindowHandle handle) {
  ItemView view;
  auto w = std::ranges::find(state.windows, handle, &Window::handle);
  // An unknown handle leaves the default view with exists false, which ends a running session and
  // makes item creation fail with E_INVALIDARG.
  if (w == state.windows.end()) return view;
  view.exists = true;
  view.showing = w->visible && !w->minimized;
  view.changing = w->content == Content::Changing;
  view.version = w->version;
  view.size = size_of(w->rect);
  view.refresh_hz = refresh_at(state, w->rect);
  return view;
}

ItemView look_at_monitor(const DesktopState& state, MonitorHandle handle) {
  ItemView view;
  auto m = std::ranges::find(state.monitors, handle, &Monitor::handle);
  if (m == state.monitors.end()) return view;
  view.exists = true;
  view.showing = true;
  // A still monitor also counts as changing while a visible, restored window with changing content
  // covers some part of it.
  view.changing = m->content == Content::Changing ||
                  std::ranges::any_of(state.windows, [&](const Window& w) {
                    return w.visible && !w.minimized && w.content == Content::Changing && overlaps(w.rect, m->rect);
                  });
  // A monitor has no version of its own here: whatever advances the desktop's generation counts as
  // new content for every monitor.
  view.version = state.generation;
  view.size = size_of(m->rect);
  view.refresh_hz = m->refresh_hz;
  return view;
}

}  // namespace

ItemView look_at(const capture::ItemState& item) {
  // One snapshot serves the whole look, so size, version and refresh rate belong to the same
  // desktop state.
  const auto state = desktop().snapshot();
  return item.window != kNullWindow ? look_at_window(state, item.window) : look_at_monitor(state, item.monitor);
}

int running_capture_sessions() { return g_running.load(); }
std::uint64_t delivered_capture_frames() { return g_delivered.load(); }
void count_running_session(int delta) { g_running.fetch_add(delta); }
namespace {
// About two minutes at 60 frames a second.
constexpr std::size_t kKeptFrames = 8192;
struct KeptFrames {
  std::mutex mutex;
  std::deque<DeliveredFrame> frames;
};
// Allocated once and never destroyed, so a session thread still running during process exit cannot
// touch a mutex or deque whose destructor has run.
KeptFrames& kept_frames() {
  static auto* kept = new KeptFrames;
  return *kept;
}
}  // namespace

void count_delivered_frame(DeliveredFrame frame) {
  g_delivered.fetch_add(1);
  auto& kept = kept_frames();
  std::lock_guard lock(kept.mutex);
  kept.frames.push_back(frame);
  // The 8193rd frame pushes out the oldest, so memory stays bounded however long the process
  // captures.
  if (kept.frames.size() > kKeptFrames) kept.frames.pop_front();
}

// Each pool numbers its own frames from 1, so two pools can both have a frame 5 in the list. The
// search runs from the back to stamp the latest one, and a frame already pushed out is ignored.
void note_frame_taken(std::uint64_t sequence, std::int64_t taken_us) {
  auto& kept = kept_frames();
  std::lock_guard lock(kept.mutex);
  const auto newest = std::ranges::find(kept.frames.rbegin(), kept.frames.rend(), sequence, &DeliveredFrame::sequence);
  if (newest != kept.frames.rend()) newest->taken_us = taken_us;
}

std::vector<DeliveredFrame> recent_delivered_frames() {
  auto& kept = kept_frames();
  std::lock_guard lock(kept.mutex);
  return {kept.frames.begin(), kept.frames.end()};
}

std::uint64_t capture_ticks() { return g_ticks.load(); }
void count_capture_tick() { g_ticks.fetch_add(1); }

// The casts to unsigned need a positive size; PoolState::fill checks that before it calls this.
d3d11::TextureDesc capture_buffer_desc(d3d11::Format format, capture::SizeInt32 size) {
  d3d11::TextureDesc desc;
  desc.width = static_cast<std::uint32_t>(size.width);
  desc.height = static_cast<std::uint32_t>(size.height);
  desc.format = format;
  desc.bind_flags = d3d11::bind::shader_resource | d3d11::bind::render_target;
  return desc;
}

}  // namespace orvex::platform::sim

namespace orvex::platform::capture {

namespace {

using Clock = std::chrono::steady_clock;

// Draws the pattern over the content's part of the buffer; the rest stays black.
void draw_frame(d3d11::Texture2D& texture, SizeInt32 content, std::uint64_t sequence) {
  const auto memory = texture.memory();
  const auto& desc = texture.desc();
  // Clamps the content to the buffer: content of 1000x500 in an 800x600 buffer draws 800x500.
  // Negative sizes become 0 before the cast, which would otherwise wrap them to huge values.
  const auto width = std::min<std::uint32_t>(desc.width, static_cast<std::uint32_t>(std::max(content.width, 0)));
  const auto height = std::min<std::uint32_t>(desc.height, static_cast<std::uint32_t>(std::max(content.height, 0)));
  // Buffers are reused, so without the clear an earlier, larger picture would still show around a
  // smaller one.
  if (width != desc.width || height != desc.height) std::memset(memory.data, 0, memory.size);
  if (width > 0 && height > 0) sim::draw_test_pattern(memory.data, memory.row_pitch, width, height, sequence);
}

// Puts one frame into the pool; false when every buffer is taken (the frame is lost).
bool deliver(const std::shared_ptr<PoolState>& pool, const sim::ItemView& view) {
  auto frame = std::make_shared<FrameState>();
  std::function<void()> arrived;
  {
    std::lock_guard lock(pool->mutex);
    auto free = std::ranges::find(pool->buffers, false, &PoolBuffer::busy);
    if (pool->pool_closed || free == pool->buffers.end()) return false;
    // Claiming the buffer under the lock lets the slow drawing below run without it. The frame
    // also keeps its own reference to the texture, so a fill() in the meantime does not take the
    // memory away.
    free->busy = true;
    frame->pool = pool;
    frame->pool_epoch = pool->epoch;
    frame->buffer = static_cast<std::size_t>(free - pool->buffers.begin());
    frame->surface = free->texture;
    frame->sequence = ++pool->sequence;
    // Copied here and called after the lock is released: a handler that calls try_get_next_frame
    // takes this same non-recursive mutex and would deadlock otherwise.
    arrived = pool->frame_arrived;
  }
  frame->content_size = view.size;
  frame->time = sim::desktop().clock().now().time_since_epoch();
  // Copied out before the frame is moved into the ready queue, after which `frame` is empty and a
  // consumer may already own it.
  const sim::DeliveredFrame delivered{frame->sequence,
                                      std::chrono::duration_cast<std::chrono::microseconds>(frame->time).count()};
  draw_frame(*frame->surface, view.size, frame->sequence);
  {
    std::lock_guard lock(pool->mutex);
    pool->ready.push_back(std::move(frame));
  }
  sim::count_delivered_frame(delivered);
  if (arrived) arrived();
  return true;
}

// The handler is moved out under the lock and called outside it, so it can call on_closed again
// without deadlocking.
void raise_closed(ItemState& item) {
  std::function<void()> closed;
  {
    std::lock_guard lock(item.mutex);
    closed = std::move(item.closed);
  }
  if (closed) closed();
}

// No frame can be made on a removed device: the first tick that finds the pool's device
// removed raises "frame arrived" once, and the pool answers the removal reason from then
// on. True while the device is lost.
bool device_lost(PoolState& pool) {
  std::function<void()> arrived;
  {
    std::lock_guard lock(pool.mutex);
    // A pool without a device counts as healthy.
    const HResult reason = pool.device ? pool.device->get_device_removed_reason() : S_OK;
    if (!failed(reason)) return false;
    // The loss was noted on an earlier tick, so the handler is not raised again. fill() sets the
    // code back to S_OK, which arms this for the new device.
    if (failed(pool.device_lost)) return true;
    pool.device_lost = reason;
    arrived = pool.frame_arrived;
  }
  if (arrived) arrived();
  return true;
}

// Waits for the next tick; false once the session is stopped.
bool wait_tick(SessionControl& control, Clock::time_point next) {
  // wait_until answers the predicate's value, so a timeout gives "go on" and a stop gives false. A
  // deadline already past returns at once, which makes the first tick immediate.
  std::unique_lock lock(control.mutex);
  return !control.wake.wait_until(lock, next, [&] { return control.stopping; });
}

void run_session(const std::weak_ptr<PoolState>& weak, SessionControl& control, ItemState& item) {
  // Empty until a frame is delivered, so the first look at a showing item always counts as fresh.
  std::optional<std::uint64_t> shown_version;
  auto next = Clock::now();
  while (wait_tick(control, next)) {
    auto pool = weak.lock();
    if (!pool) return;
    const auto view = sim::look_at(item);
    if (!view.exists) return raise_closed(item);
    std::chrono::nanoseconds interval;
    {
      // Read again on every tick, so set_min_update_interval also works on a running session.
      std::lock_guard lock(pool->mutex);
      interval = pool->min_interval;
    }
    // The slower of the two wins: 60 Hz gives 16,666,666 ns, so a minimum interval of 33 ms
    // replaces it and yields about 30 frames a second.
    const auto period = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(std::chrono::seconds(1)) / view.refresh_hz, interval);
    // Stepping from the previous deadline keeps the rate from drifting by the work time. When the
    // thread has fallen behind, the next tick is due now and the missed ones are skipped instead
    // of made up in a burst.
    next = std::max(next + period, Clock::now());
    const bool fresh = !shown_version || *shown_version != view.version || view.changing;
    // The version is remembered only after a successful delivery, so still content that met a full
    // pool or a hidden window is tried again on a later tick. device_lost comes first because it
    // must run even when nothing is fresh.
    if (!device_lost(*pool) && view.showing && fresh && deliver(pool, view)) shown_version = view.version;
    sim::count_capture_tick();
  }
}

}  // namespace

// Returns the buffer under the pool's mutex, so the last reference to a pooled frame must never be
// dropped while that mutex is held. A frame that outlives its pool has nothing to return.
FrameState::~FrameState() {
  if (auto owner = pool.lock()) owner->release(pool_epoch, buffer);
}

PoolState::~PoolState() { stop_session(); }

HResult PoolState::fill(d3d11::Ref<d3d11::Device> new_device, d3d11::Format new_format, int count, SizeInt32 new_size) {
  if (!new_device || count < 1 || new_size.width < 1 || new_size.height < 1) return E_INVALIDARG;
  if (new_format != d3d11::Format::B8G8R8A8_UNorm) return E_INVALIDARG;
  // All new buffers are made before the pool is touched, so a failed texture leaves the old
  // buffers, device and waiting frames in place.
  std::vector<PoolBuffer> made;
  for (int i = 0; i < count; ++i) {
    auto texture = new_device->create_texture_2d(sim::capture_buffer_desc(new_format, new_size));
    if (!texture) return texture.error();
    if (!*texture) return E_POINTER;
    made.push_back({std::move(*texture), false});
  }
  std::deque<std::shared_ptr<FrameState>> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex);
  device = std::move(new_device);
  device_lost = S_OK;
  format = new_format;
  size = new_size;
  buffers.swap(made);
  dropped.swap(ready);
  // Invalidates frames still held from the old buffers: a late release of epoch 1, buffer 0 must
  // not mark buffer 0 of epoch 2 as free.
  ++epoch;
  return S_OK;
}

void PoolState::release(std::uint64_t frame_epoch, std::size_t buffer) {
  std::lock_guard lock(mutex);
  // The bounds check matters after FramePool::close(), which empties the buffers without changing
  // the epoch.
  if (frame_epoch == epoch && buffer < buffers.size()) buffers[buffer].busy = false;
}

// `started` is never reset, so a pool runs at most one session, and one stopped before its start
// answers RO_E_CLOSED. The pool's mutex is taken before the control's; keep that order wherever
// both are held.
HResult PoolState::start_session() {
  std::lock_guard lock(mutex);
  if (pool_closed || !item) return RO_E_CLOSED;
  if (started) return E_ILLEGAL_METHOD_CALL;
  {
    std::lock_guard stop(control->mutex);
    if (control->stopping) return RO_E_CLOSED;
  }
  std::weak_ptr<PoolState> weak = shared_from_this();
  // Running from here: counted before its thread is first scheduled, which on a busy machine
  // can be long after this call has answered.
  sim::count_running_session(1);
  // The thread shares ownership of the control and the item, which therefore outlive the pool if
  // needed, but holds the pool itself only weakly.
  auto started_thread = runtime::Thread::start({"wgc-session", 0}, [weak, control = control, item = item] {
    run_session(weak, *control, *item);
    sim::count_running_session(-1);
  });
  if (!started_thread) {
    sim::count_running_session(-1);
    return E_OUTOFMEMORY;
  }
  thread = std::move(*started_thread);
  started = true;
  return S_OK;
}

// The thread is moved out under the lock but joined without it: a session in the middle of a tick
// needs the pool's mutex to finish, and joining while holding it would deadlock.
void PoolState::stop_session() {
  runtime::Thread ending;
  {
    std::lock_guard lock(mutex);
    ending = std::move(thread);
  }
  {
    std::lock_guard lock(control->mutex);
    // Set under the control's mutex so that a session between checking the flag and going to sleep
    // cannot miss the wake-up.
    control->stopping = true;
  }
  control->wake.notify_all();
  ending.join();
}

}  // namespace orvex::platform::capture
