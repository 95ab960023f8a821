// The capture stand-in: frames only on change and at most at the display's rate, the
// numbered test pattern, and windows that are minimised, resized or closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "platform/sim/capture_sim.hpp"
#include "platform/sim/d3d11_sim.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/test_pattern.hpp"
#include "platform/windows.hpp"
#include "platform/sim_support.hpp"
#include "support/eventually.hpp"

namespace orvex::platform::capture {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A running capture of one item that keeps what arrives.
class Recorder {
 public:
  // Both callbacks are registered before the capture starts: a still window gives a single frame,
  // and missing it would leave wait_frames(1) waiting until its limit. They hold `this`, so the
  // recorder must stay where it was built.
  Recorder(const CaptureItem& item, std::chrono::nanoseconds min_interval = 0ns, bool keep = false) : keep_(keep) {
    auto device = d3d11::create_device({"GPU", 0x10DE, true});
    device_ = std::move(*device);
    // Two buffers of the item's size at this moment; a later resize of the window does not change
    // them until recreate().
    auto pool = FramePool::create_free_threaded(device_, d3d11::Format::B8G8R8A8_UNorm, 2, item.size());
    EXPECT_TRUE(pool);
    pool_.emplace(std::move(*pool));
    pool_->on_frame_arrived([this] { take(); });
    item.on_closed([this] {
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
    auto session = pool_->create_capture_session(item);
    EXPECT_TRUE(session);
    session_.emplace(std::move(*session));
    EXPECT_EQ(session_->set_min_update_interval(min_interval), S_OK);
    EXPECT_EQ(session_->start_capture(), S_OK);
  }
  // Closed while the members still exist: mutex_, changed_ and seen_ are declared after pool_ and
  // so destroyed before it, and the frame callback uses them.
  ~Recorder() { pool_->close(); }

  // Waits until `n` frames arrived (or the item closed); true when they did.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // A close ends the wait early, so the count is checked again: waiting for 5 frames when the
    // item closes after 3 gives false.
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n || closed_; }) && seen_.size() >= n;
  }
  // Waits until taking a frame failed; the failures so far.
  std::vector<HResult> wait_failure() {
    // Gives an empty list after 5 s without a failure. Once one is stored it returns at once, so a
    // later call shows whether more were added.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return !failures_.empty(); });
    return failures_;
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return closed_; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // What is kept of a frame after its buffer went back. `content` is the window's size and
  // `surface_width` the pool buffer's, which differ after a resize until the pool is recreated;
  // `pattern` is empty when no number could be read from the pixels.
  struct Seen {
    std::uint64_t sequence;
    std::optional<std::uint32_t> pattern;
    SizeInt32 content;
    std::uint32_t surface_width;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  FramePool& pool() { return *pool_; }
  const d3d11::Ref<d3d11::Device>& device() const { return device_; }
  // Filled only with `keep`. A frame in here keeps its pool buffer occupied, which is how a slow
  // consumer is imitated.
  std::vector<CaptureFrame> held;

 private:
  // The frame callback. It takes frames until the pool answers with an empty value or an error,
  // and wakes the waiting test after each one.
  void take() {
    auto next = pool_->try_get_next_frame();
    // Two checks: `next` is false on an error, `*next` is false when no frame is waiting.
    for (; next && *next; next = pool_->try_get_next_frame()) {
      auto& frame = *next;
      const auto& surface = *frame->surface();
      const auto memory = surface.memory();
      // The pixels are read before the frame is moved or released, and outside the lock so that a
      // waiting test is not held up.
      Seen s{frame->sequence(),
             sim::read_test_pattern_bgra(memory.data, memory.row_pitch, surface.desc().width, surface.desc().height),
             frame->content_size(), surface.desc().width};
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
      if (keep_) held.push_back(std::move(*frame));
      changed_.notify_all();
    }
    // The loop also ends on a plain empty pool, which is not a failure.
    if (next) return;
    std::lock_guard lock(mutex_);
    failures_.push_back(next.error());
    changed_.notify_all();
  }

  d3d11::Ref<d3d11::Device> device_;
  std::optional<FramePool> pool_;
  std::optional<CaptureSession> session_;
  bool keep_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<HResult> failures_;
  bool closed_ = false;
};

// Two windows of 320 x 240 on a 60 Hz monitor: one with still content, one that changes all the
// time.
class CaptureStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = sim::desktop_from_json(nlohmann::json::parse(R"({
      "monitors": [{"rect": {"width": 640, "height": 360}, "refresh_hz": 60}],
      "processes": [{"pid": 50, "image": "C:\\Games\\game.exe"}],
      "windows": [{"title": "Still", "pid": 50, "rect": {"width": 320, "height": 240}},
                  {"title": "Moving", "pid": 50, "rect": {"width": 320, "height": 240}, "content": "changing"}]
    })"));
    ASSERT_TRUE(state) << state.error();
    sim::desktop().reset(std::move(*state));
    // The enumeration gives the windows in the order of the JSON, so 0 is "Still" and 1 is
    // "Moving".
    still_ = enum_child_windows(desktop_window())->at(0);
    moving_ = enum_child_windows(desktop_window())->at(1);
  }
  void TearDown() override {
    // The desktop and the injected failures are shared by the whole process and would otherwise
    // reach the next test.
    sim::desktop().reset(sim::default_desktop());
    sim::clear_failures();
  }
  static CaptureItem item(WindowHandle w) { return *create_item_for_window(w); }

  WindowHandle still_{}, moving_{};
};

TEST_F(CaptureStandIn, StillContentGivesOneFrameAndAnotherOnlyAfterAChange) {
  Recorder recorder(item(still_));
  ASSERT_TRUE(recorder.wait_frames(1));
  // About nine display periods at 60 Hz (150 / 16.7), enough for an unwanted second frame to show
  // up.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(recorder.count(), 1u);
  // A new title counts as a change of the window's picture and brings exactly one more frame.
  ASSERT_TRUE(sim::desktop().set_window_title(still_, u"Still, retitled"));
  ASSERT_TRUE(recorder.wait_frames(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), 2u);
}

TEST_F(CaptureStandIn, ChangingContentComesAtMostAtTheDisplayRateAndTheMinimumInterval) {
  // With no minimum interval the display's 16.7 ms is the limit; with 100 ms the interval is,
  // being the longer of the two.
  for (auto [interval, period] : {std::pair{0ns, std::chrono::nanoseconds(1s) / 60},
                                  std::pair{std::chrono::nanoseconds(100ms), std::chrono::nanoseconds(100ms)}}) {
    const auto start = Steady::now();
    Recorder recorder(item(moving_), interval);
    ASSERT_TRUE(recorder.wait_frames(4));
    std::this_thread::sleep_for(300ms);
    // The count is read before the clock, and the clock was started before the recorder, so the
    // span covers every counted frame.
    const auto count = recorder.count();
    const auto span = Steady::now() - start;
    // The division rounds down and the first frame needs no period before it, hence the 2. A span
    // of 650 ms at 100 ms gives 6 + 2 = 8 frames at most.
    EXPECT_LE(count, static_cast<std::size_t>(span / period) + 2) << "interval " << interval.count();
  }
}

TEST_F(CaptureStandIn, EachFrameShowsItsSequenceNumber) {
  Recorder recorder(item(moving_));
  ASSERT_TRUE(recorder.wait_frames(5));
  const auto seen = recorder.seen();
  for (std::size_t i = 0; i < 5; ++i) {
    // Numbers start at 1 and have no gaps, and the number drawn into the pixels agrees with the
    // one the frame reports.
    EXPECT_EQ(seen[i].sequence, i + 1);
    EXPECT_EQ(seen[i].pattern, std::optional<std::uint32_t>(static_cast<std::uint32_t>(i + 1)));
  }
}

TEST_F(CaptureStandIn, AMinimisedWindowGivesNoFramesUntilRestored) {
  Recorder recorder(item(moving_));
  ASSERT_TRUE(recorder.wait_frames(1));
  ASSERT_TRUE(sim::desktop().set_window_state(moving_, std::nullopt, true, std::nullopt));
  // A look that began before the change may still bring its frame; that look has ended once
  // the count moves on. Then ten looks at the minimised window bring none.
  const auto changed_at = sim::capture_ticks();
  ASSERT_TRUE(test::eventually([&] { return sim::capture_ticks() > changed_at; }, 30s, 1ms));
  const auto before = recorder.count();
  const auto looked_from = sim::capture_ticks();
  // Waiting for looks instead of a fixed time keeps the test meaningful on a slow machine, where
  // few looks may fit into a short sleep.
  ASSERT_TRUE(test::eventually([&] { return sim::capture_ticks() >= looked_from + 10; }, 30s, 1ms));
  EXPECT_EQ(recorder.count(), before);
  ASSERT_TRUE(sim::desktop().set_window_state(moving_, std::nullopt, false, std::nullopt));
  EXPECT_TRUE(recorder.wait_frames(before + 2));
}

TEST_F(CaptureStandIn, AClosedWindowRaisesClosedAndNoMoreFrames) {
  Recorder recorder(item(moving_));
  ASSERT_TRUE(recorder.wait_frames(1));
  ASSERT_TRUE(sim::desktop().close_window(moving_));
  ASSERT_TRUE(recorder.wait_closed());
  // Counted only after the close was reported, since frames may still arrive up to then.
  const auto after = recorder.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), after);
  EXPECT_EQ(sim::running_capture_sessions(), 0);
}

TEST_F(CaptureStandIn, AResizedWindowReportsTheNewSizeUntilThePoolFollowsIt) {
  Recorder recorder(item(moving_));
  ASSERT_TRUE(recorder.wait_frames(1));
  ASSERT_TRUE(sim::desktop().set_window_rect(moving_, Rect{0, 0, 640, 360}));
  // Two more frames, because the first may have been under way with the old size.
  ASSERT_TRUE(recorder.wait_frames(recorder.count() + 2));
  auto seen = recorder.seen();
  EXPECT_EQ(seen.back().content, (SizeInt32{640, 360}));
  EXPECT_EQ(seen.back().surface_width, 320u);  // still the pool's size
  ASSERT_EQ(recorder.pool().recreate(recorder.device(), d3d11::Format::B8G8R8A8_UNorm, 2, {640, 360}), S_OK);
  const auto resized_from = recorder.count();
  // Waits past frames that may already have been on their way when the pool changed, so the last
  // one comes from a buffer of the new size.
  ASSERT_TRUE(recorder.wait_frames(resized_from + 3));
  seen = recorder.seen();
  EXPECT_EQ(seen.back().surface_width, 640u);
  EXPECT_TRUE(seen.back().pattern.has_value());
}

TEST_F(CaptureStandIn, FramesHeldByTheConsumerStopDeliveryUntilReleased) {
  Recorder recorder(item(moving_), 0ns, true);
  ASSERT_TRUE(recorder.wait_frames(2));
  // Six display periods without a frame: the pool has two buffers, `held` owns both, and a third
  // frame has nowhere to go.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), 2u);  // both buffers are held
}

TEST_F(CaptureStandIn, ARemovedDeviceStopsTheFramesAndThePoolAnswersTheReasonUntilRecreated) {
  Recorder recorder(item(moving_));
  ASSERT_TRUE(recorder.wait_frames(1));
  sim::remove_device(*recorder.device(), DXGI_ERROR_DEVICE_RESET);
  // The removal reaches the recorder as a frame callback in which try_get_next_frame() returns the
  // error.
  EXPECT_EQ(recorder.wait_failure(), std::vector<HResult>{DXGI_ERROR_DEVICE_RESET});
  const auto frames = recorder.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), frames);
  // The list already has an entry, so this returns at once and shows that the 100 ms brought no
  // second callback.
  EXPECT_EQ(recorder.wait_failure().size(), 1u) << "raised once";
  EXPECT_EQ(test::code_of(recorder.pool().try_get_next_frame()), DXGI_ERROR_DEVICE_RESET);
  // Recreating on the removed device fails with the same reason; only a new device helps.
  EXPECT_EQ(recorder.pool().recreate(recorder.device(), d3d11::Format::B8G8R8A8_UNorm, 2, {320, 240}),
            DXGI_ERROR_DEVICE_RESET);
  // A new device brings the frames back.
  auto fresh = *d3d11::create_device({"GPU", 0x10DE, true});
  ASSERT_EQ(recorder.pool().recreate(fresh, d3d11::Format::B8G8R8A8_UNorm, 2, {320, 240}), S_OK);
  // The callback set in the constructor still works after recreate(), so the same recorder counts
  // on.
  EXPECT_TRUE(recorder.wait_frames(frames + 1));
}

TEST_F(CaptureStandIn, InjectedFailuresReachTheCaptureCalls) {
  // Good for one call only, so the next one below gets the real answer for an unknown handle.
  sim::inject_failure("CreateForWindow", E_ACCESSDENIED, 1);
  EXPECT_EQ(test::code_of(create_item_for_window(moving_)), E_ACCESSDENIED);
  EXPECT_EQ(test::code_of(create_item_for_window(WindowHandle{12345})), E_INVALIDARG);
  auto device = *d3d11::create_device({"GPU", 0x10DE, true});
  auto pool = FramePool::create_free_threaded(device, d3d11::Format::B8G8R8A8_UNorm, 2, {64, 64});
  auto session = pool->create_capture_session(item(moving_));
  sim::inject_failure("StartCapture", DXGI_ERROR_UNSUPPORTED, 1);
  EXPECT_EQ(session->start_capture(), DXGI_ERROR_UNSUPPORTED);
  pool->close();
}

TEST_F(CaptureStandIn, APoolDroppedWithoutClosingEndsItsSession) {
  {
    auto device = *d3d11::create_device({"GPU", 0x10DE, true});
    auto pool = FramePool::create_free_threaded(device, d3d11::Format::B8G8R8A8_UNorm, 2, {320, 240});
    auto session = pool->create_capture_session(item(moving_));
    ASSERT_EQ(session->start_capture(), S_OK);
    EXPECT_EQ(sim::running_capture_sessions(), 1) << "running once started, whenever its thread first runs";
  }
  // The session ends on its own thread some time after the pool is gone, so this has to wait.
  EXPECT_TRUE(test::eventually([] { return sim::running_capture_sessions() == 0; }, 30s, 1ms));
  // With the session over, the pool's buffers must be freed as well.
  EXPECT_EQ(d3d11::live_objects(d3d11::ObjectKind::Texture2D), 0);
}

}  // namespace
}  // namespace orvex::platform::capture
