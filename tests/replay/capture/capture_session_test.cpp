// A capture session on the virtual desktop, end to end: start, frames at the frame queue,
// and the ways it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sim/capture_sim.hpp"
#include "platform/sim/d3d11_sim.hpp"
#include "platform/sim/test_pattern.hpp"
#include "replay/capture/capture_session.hpp"
#include "replay/capture/desktop_fixture.hpp"
#include "replay/log_capture.hpp"
#include "replay/profile/config_rules.hpp"
#include "support/eventually.hpp"

namespace orvex::replay::capture {
namespace {

using namespace std::chrono_literals;
using test::rect;
namespace p = orvex::platform;

// Polls `ready` until it holds or 5 s pass.
bool eventually(const std::function<bool()>& ready) { return orvex::test::eventually(ready, 5s); }

class CaptureSessions : public test::DesktopTest {
 protected:
  void SetUp() override {
    // The handles come back in the order of the listed windows, which makes windows_[0] the game.
    // Its content keeps changing so that the capture has new frames to deliver.
    windows_ = use_desktop({{"monitors", {{{"rect", rect(0, 0, 640, 360)}}}},
                            {"processes", {{{"pid", 8}, {"image", "C:\\cs2\\cs2.exe"}}}},
                            {"windows", {{{"title", "Counter-Strike 2"},
                                          {"pid", 8},
                                          {"rect", rect(0, 0, 640, 360)},
                                          {"style", "0x80000000"},
                                          {"content", "changing"}}}}});
  }
  void TearDown() override {
    // Frames still waiting in the queue hold textures, so they are released before the base class
    // takes the desktop down.
    receiver_.reset();
    test::DesktopTest::TearDown();
  }

  std::expected<StartedCapture, ReplayError> start(settings::CaptureTarget target,
                                                   settings::FrameratePreset rate = settings::FrameratePreset::Fps60,
                                                   std::optional<DeviceSender> device_sender = std::nullopt) {
    // Each start makes a new queue and replaces the receiver. A capture from an earlier start in
    // the same test thereby loses its receiving end.
    auto [sender, receiver] = frame_queue();
    receiver_.emplace(std::move(receiver));
    StartCaptureArgs args{.frame_sender = std::move(sender), .device_sender = std::move(device_sender)};
    args.config.target = std::move(target);
    args.config.framerate = rate;
    args.fps_cell = fps_;
    args.dropped_frames = dropped_;
    args.epoch = std::chrono::steady_clock::now();
    // May run on a capture thread while the test reads the list, hence the lock. It captures this,
    // so a session must not outlive the fixture.
    args.on_capture_ended = [this](const ReplayError& e) {
      std::lock_guard lock(mutex_);
      ended_.push_back(display_replay_error(e));
    };
    return start_capture(std::move(args));
  }

  // Needs an earlier start(), which creates the receiver. An empty result means that no frame
  // arrived within 5 s.
  std::optional<CapturedFrame> next_frame() {
    auto frame = receiver_->recv_for(5s);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

  std::vector<std::string> ended() {
    // Returns a copy made under the lock, so callers can inspect it while the capture may still
    // add to the original.
    std::lock_guard lock(mutex_);
    return ended_;
  }

  std::vector<p::WindowHandle> windows_;
  std::optional<FrameReceiver> receiver_;
  std::shared_ptr<std::atomic<std::uint32_t>> fps_ = std::make_shared<std::atomic<std::uint32_t>>(60);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex_;
  std::vector<std::string> ended_;
};

TEST_F(CaptureSessions, TheMinimumUpdateIntervalFollowsTheFrameRate) {
  // The interval is a second divided by the rate and rounded down to whole microseconds: 1,000,000
  // / 30 gives 33,333. Rounding up would ask for slightly fewer frames than the preset promises.
  EXPECT_EQ(min_update_interval(frames_per_second(settings::FrameratePreset::Fps30)), 33'333us);
  EXPECT_EQ(min_update_interval(frames_per_second(settings::FrameratePreset::Fps60)), 16'666us);
  EXPECT_EQ(min_update_interval(frames_per_second(settings::FrameratePreset::Fps120)), 8'333us);
}

TEST_F(CaptureSessions, AGameCaptureDeliversNumberedFramesUntilStopped) {
  // The baseline for the leak check at the end. The inner block exists so that the session and the
  // frames taken in it are destroyed before the count is compared.
  const auto textures_before = d3d11::live_objects(d3d11::ObjectKind::Texture2D);
  {
    auto started = start(settings::ActiveGame{});
    ASSERT_TRUE(started) << display_replay_error(started.error());
    EXPECT_EQ(started->label, "Active Game: Counter-Strike 2");
    EXPECT_EQ(started->bound_window, windows_[0]);
    std::optional<std::uint32_t> last_sequence;
    std::uint64_t last_time = 0;
    for (int i = 0; i < 5; ++i) {
      auto frame = next_frame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->width, 640u);
      EXPECT_GT(frame->timestamp_us, last_time);
      last_time = frame->timestamp_us;
      const auto memory = frame->texture->memory();
      // The number is read from the pixels and not from the frame's fields, so it shows that the
      // texture really holds a newer picture. Gaps are allowed; a repeated or older picture is
      // not.
      auto sequence = p::sim::read_test_pattern_bgra(memory.data, memory.row_pitch, 640, 360);
      ASSERT_TRUE(sequence);
      if (last_sequence) {
        EXPECT_GT(*sequence, *last_sequence);
      }
      last_sequence = sequence;
    }
    EXPECT_EQ(p::sim::running_capture_sessions(), 1);
    stop_capture(started->session);
    // Checked without waiting, since stop_capture must not return before the session has ended. A
    // requested stop also leaves no error behind.
    EXPECT_EQ(p::sim::running_capture_sessions(), 0);
    EXPECT_FALSE(started->session.ended_error());
    stop_capture(started->session);  // a second stop (and the drop) does nothing more
  }
  // The queue may still hold undelivered frames; without this their textures would be counted as
  // leaked.
  receiver_.reset();
  EXPECT_EQ(d3d11::live_objects(d3d11::ObjectKind::Texture2D), textures_before);
}

TEST_F(CaptureSessions, AResizedWindowIsCapturedAtItsNewSize) {
  auto started = start(settings::WindowByTitle{"Counter"});
  ASSERT_TRUE(started);
  ASSERT_TRUE(next_frame());
  ASSERT_TRUE(p::sim::desktop().set_window_rect(windows_[0], p::Rect{0, 0, 320, 240}));
  // Frames of the old size can still be queued after the change, so each poll takes one frame and
  // discards it until one of 320x240 arrives.
  EXPECT_TRUE(eventually([&] {
    auto frame = next_frame();
    return frame && frame->width == 320 && frame->height == 240;
  }));
}

TEST_F(CaptureSessions, AClosedWindowEndsTheCaptureWithACaptureError) {
  auto started = start(settings::WindowByTitle{"Counter"});
  ASSERT_TRUE(started);
  ASSERT_TRUE(next_frame());
  ASSERT_TRUE(p::sim::desktop().close_window(windows_[0]));
  ASSERT_TRUE(eventually([&] { return started->session.ended_error().has_value(); }));
  EXPECT_EQ(display_replay_error(*started->session.ended_error()), "WGC capture error: Capture item closed");
  // The callback and the session report the same text, and the callback has run exactly once.
  EXPECT_EQ(ended(), std::vector<std::string>{"WGC capture error: Capture item closed"});
  stop_capture(started->session);
  EXPECT_TRUE(started->session.ended_error()) << "still known after the stop";
}

TEST_F(CaptureSessions, AHandlerFailureEndsTheCaptureWithItsError) {
  auto started = start(settings::PrimaryMonitor{});
  ASSERT_TRUE(started);
  ASSERT_TRUE(next_frame());
  // The next size change needs new textures, and the device refuses them.
  p::sim::inject_failure("CreateTexture2D", p::DXGI_ERROR_DEVICE_REMOVED, 8);
  // Comes after the injection, or the textures for the new size could be created before the
  // failure is in place. The monitor grows from 640x360 to 800x600 under a running capture; eight
  // refusals leave room for more than one creation attempt.
  use_desktop({{"monitors", {{{"rect", rect(0, 0, 800, 600)}, {"content", "changing"}}}}});
  ASSERT_TRUE(eventually([&] { return !ended().empty(); }));
  // Only the prefix and the code are checked, so the test does not depend on how the failing step
  // is worded.
  EXPECT_NE(ended()[0].find("WGC capture error: "), std::string::npos);
  EXPECT_NE(ended()[0].find("(0x887A0005)"), std::string::npos);
}

// A driver reset removes the capture's device: the capture learns it once, from the frame
// pool, and ends with the removal reason; no stale frame follows and nothing repeats.
TEST_F(CaptureSessions, ALostDeviceEndsTheCaptureOnceWithTheRemovalReason) {
  test::LogCapture logs;
  // Hands out the device the capture itself created, so the test can remove exactly that one.
  auto [device_sender, device_receiver] = runtime::oneshot<d3d11::Ref<d3d11::Device>>();
  auto started = start(settings::PrimaryMonitor{}, settings::FrameratePreset::Fps60, std::move(device_sender));
  ASSERT_TRUE(started) << display_replay_error(started.error());
  auto device = device_receiver.recv_for(5s);
  ASSERT_TRUE(device);
  ASSERT_TRUE(next_frame());
  p::sim::remove_device(**device, p::DXGI_ERROR_DEVICE_REMOVED);
  ASSERT_TRUE(eventually([&] { return !ended().empty(); }));
  const std::string expected =
      "WGC capture error: The capture device was lost: " + p::system_error_text(p::DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(ended(), std::vector<std::string>{expected});
  // The session closes by itself, before any call to stop_capture. Only then is the frame count
  // below a stable baseline.
  EXPECT_TRUE(eventually([] { return p::sim::running_capture_sessions() == 0; }));
  const auto delivered = p::sim::delivered_capture_frames();
  std::this_thread::sleep_for(100ms);  // six refreshes of the display
  EXPECT_EQ(p::sim::delivered_capture_frames(), delivered);
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::Warn) << line;
  // Stopping a capture that has already ended must not report the loss a second time.
  stop_capture(started->session);
  EXPECT_EQ(ended().size(), 1u);
}

TEST_F(CaptureSessions, AStopFlagOrAGoneEncoderEndsTheCaptureWithoutAnError) {
  auto flagged = start(settings::PrimaryMonitor{});
  ASSERT_TRUE(flagged);
  // The flag is set directly instead of through stop_capture, so the running capture has to notice
  // it by itself, and the test has to wait for that.
  flagged->session.stop_flag->store(true);
  EXPECT_TRUE(eventually([] { return p::sim::running_capture_sessions() == 0; }));
  EXPECT_FALSE(flagged->session.ended_error());

  auto orphaned = start(settings::PrimaryMonitor{});
  ASSERT_TRUE(orphaned);
  // With the receiver gone there is nobody to take the frames. The capture treats this as a normal
  // end: no error is stored and the callback is not called.
  receiver_.reset();
  EXPECT_TRUE(eventually([] { return p::sim::running_capture_sessions() == 0; }));
  EXPECT_FALSE(orphaned->session.ended_error());
  EXPECT_TRUE(ended().empty());
}

TEST_F(CaptureSessions, AStartTheSystemRefusesIsACaptureError) {
  p::sim::inject_failure("StartCapture", p::E_ACCESSDENIED, 1);
  auto refused = start(settings::PrimaryMonitor{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_replay_error(refused.error()),
            "WGC capture error: Failed to start the capture: Access is denied. (0x80070005)");
  // Fails a later layer than the first case, and the text shows the nesting: the capture prefix,
  // then the initialization step, then the failed cast with its system error.
  p::sim::inject_failure("QueryInterface(ID3D11Multithread)", p::E_NOINTERFACE, 1);
  refused = start(settings::PrimaryMonitor{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_replay_error(refused.error()),
            "WGC capture error: Hardware encoder initialization failed: ID3D11Multithread cast failed: No such "
            "interface supported (0x80004002)");
  // Nothing is injected here: the desktop has a single monitor, so index 3 does not exist. A
  // missing target is its own kind of error and lacks the capture prefix.
  EXPECT_EQ(display_replay_error(start(settings::MonitorByIndex{3}).error()),
            "Capture target not found: Monitor 3: Failed to find the specified monitor.");
  // Covers all three refusals: a start that fails part of the way must not leave a session
  // running.
  EXPECT_EQ(p::sim::running_capture_sessions(), 0);
}

}  // namespace
}  // namespace orvex::replay::capture
