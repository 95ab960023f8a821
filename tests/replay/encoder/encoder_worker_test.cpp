// The encoder worker thread: start-up replies, the control queue served before frames,
// live reconfiguration, the ring it fills and frames that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "replay/encoder/worker_fixture.hpp"
#include "replay/log_capture.hpp"
#include "runtime/support.hpp"

namespace orvex::replay::encoder {
namespace {

using namespace std::chrono_literals;
using fake::Vendor;
using settings::EncoderPreference;
using settings::FrameratePreset;
using settings::ResolutionPreset;

using runtime::test::eventually;
constexpr auto kWait = WorkerRig::kWait;

using EncoderWorkerTest = EncoderTest;

TEST_F(EncoderWorkerTest, RepliesWithTheOpenedEncoderOrWhyNoneOpened) {
  struct Case {
    bool nvenc, amf;
    EncoderInitResult reply;
  } cases[] = {
      {true, true, std::string(fake::kNvencName)},
      {false, true, std::string(fake::kAmfName)},
      {false, false, std::unexpected(ReplayError::plain(ReplayErrorKind::NoHardwareEncoder))},
  };
  for (const auto& c : cases) {
    fake::reset();
    if (!c.nvenc) fake::remove(Vendor::Nvenc);
    if (!c.amf) fake::remove(Vendor::Amf);
    WorkerRig rig;
    auto reply = rig.start();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(fake::record().opens.front().thread, "hw-encoder-worker");
  }
}

TEST_F(EncoderWorkerTest, ACaptureThatNeverDeliversItsDeviceFailsTheStart) {
  WorkerRig rig;
  rig.device_sender.reset();
  auto reply = rig.init->recv_for(kWait);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(error_text(reply->error()), "WGC capture error: WGC failed to supply a D3D11 device");
  EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
}

TEST_F(EncoderWorkerTest, StopIsServedBeforeFramesAlreadyQueued) {
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  std::vector<std::shared_ptr<capture::PooledTexture>> slots;
  for (int i = 0; i < 4; ++i) {
    auto frame = captured_frame(*rig.device, 1920, 1080, i * 16'666);
    slots.push_back(frame.slot);
    ASSERT_TRUE(rig.frames->try_send(std::move(frame)));
  }
  auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
  ASSERT_TRUE(rig.control->send(Stop{std::move(ack_tx)}));
  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(ack_rx.recv_for(kWait));
  EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
  EXPECT_TRUE(fake::record().encodes.empty());
  EXPECT_EQ(rig.encoded->load(), 0u);
  for (const auto& slot : slots) EXPECT_FALSE(slot->in_use.load());
}

TEST_F(EncoderWorkerTest, EncodedUnitsAndTheirHeadersGoIntoTheRing) {
  WorkerRig rig(config_with(ResolutionPreset::P720));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1920, 1080, 1'000 + i * 16'666);
  EXPECT_EQ(rig.encoded->load(), 3u);
  EXPECT_EQ(ring_pts(*rig.ring), (std::vector<std::uint64_t>{1'000, 17'666, 34'332}));
  auto snapshot = rig.ring->snapshot_ring();
  ASSERT_TRUE(snapshot.headers);
  EXPECT_EQ(snapshot.headers->width, 1280);
  EXPECT_TRUE(snapshot.open->units.front().is_keyframe);
}

TEST_F(EncoderWorkerTest, OnlyWhatTheBackEndHandsBackIsStoredAndCounted) {
  struct Case {
    fake::Output output;
    std::size_t units;
    bool headers;
  } cases[] = {
      {fake::Output::UnitWithHeaders, 1, true},
      {fake::Output::UnitOnly, 1, false},
      {fake::Output::Nothing, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.output));
    fake::reset();
    fake::script(Vendor::Nvenc, {.output = c.output});
    WorkerRig rig(config_with(ResolutionPreset::P1080));
    ASSERT_TRUE(rig.start());
    rig.encode(1920, 1080, 0);
    EXPECT_EQ(ring_pts(*rig.ring).size(), c.units);
    EXPECT_EQ(rig.encoded->load(), c.units);
    EXPECT_EQ(rig.ring->snapshot_ring().headers.has_value(), c.headers);
  }
}

TEST_F(EncoderWorkerTest, ARejectedReconfigureChangesNothing) {
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1920, 1080, i * 16'666);
  fake::script(Vendor::Nvenc, {.reconfigure_failures = 1});
  auto reply = rig.reconfigure(config_with(ResolutionPreset::P720));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, "reconfigure rejected"));
  EXPECT_EQ(ring_pts(*rig.ring).size(), 3u);
  EXPECT_EQ(fake::record().reconfigures.size(), 1u);
  rig.encode(1920, 1080, 3 * 16'666);
  EXPECT_FALSE(fake::record().encodes.back().force_keyframe);
}

TEST_F(EncoderWorkerTest, AnAcceptedReconfigureEmptiesTheRingAndRestartsWithAKeyFrame) {
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1920, 1080, i * 16'666);
  auto reply = rig.reconfigure(config_with(ResolutionPreset::P1080, FrameratePreset::Fps30));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply);
  EXPECT_TRUE(ring_pts(*rig.ring).empty());
  EXPECT_TRUE(rig.ring->snapshot_ring().headers);  // the headers stay until new ones come
  rig.encode(1920, 1080, 100'000);
  auto snapshot = rig.ring->snapshot_ring();
  ASSERT_TRUE(snapshot.open);
  ASSERT_EQ(snapshot.open->units.size(), 1u);
  EXPECT_TRUE(snapshot.open->units[0].is_keyframe);
  EXPECT_EQ(snapshot.open->units[0].duration_us, 33'333u);
}

TEST_F(EncoderWorkerTest, ANativeResizeDropsTheOldStreamBeforeItsNewHeadersAreStored) {
  WorkerRig rig(config_with(ResolutionPreset::Native));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1280, 720, i * 16'666);
  ASSERT_EQ(rig.ring->snapshot_ring().headers->width, 1280);
  rig.encode(1600, 900, 50'000);
  auto snapshot = rig.ring->snapshot_ring();
  EXPECT_EQ(ring_pts(*rig.ring), std::vector<std::uint64_t>{50'000});
  ASSERT_TRUE(snapshot.headers);
  EXPECT_EQ(snapshot.headers->width, 1600);
  EXPECT_EQ(snapshot.headers->height, 900);
  EXPECT_TRUE(snapshot.open->units[0].is_keyframe);
}

TEST_F(EncoderWorkerTest, AFailedFrameIsReportedFreesItsSlotAndTheWorkerGoesOn) {
  test::LogCapture logs;
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  ASSERT_TRUE(rig.start());
  fake::script(Vendor::Nvenc, {.encode_failures = 1});
  rig.encode(1920, 1080, 0);  // returns once the slot is free again
  const std::string text = "Hardware frame encoding failed: scripted encode failure";
  EXPECT_EQ(rig.error_texts(), std::vector<std::string>{text});
  EXPECT_EQ(rig.encoded->load(), 0u);
  const test::LogLine line{log::Level::Error, "tarnwick_lib::replay::encoder", "Hardware encode error: " + text};
  EXPECT_THAT(logs.lines(), ::testing::Contains(line));
  rig.encode(1920, 1080, 16'666);
  EXPECT_EQ(rig.encoded->load(), 1u);
}

TEST_F(EncoderWorkerTest, TheWorkerEndsWhenEitherQueueCloses) {
  {
    WorkerRig rig;
    ASSERT_TRUE(rig.start());
    rig.control.reset();
    EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
  }
  {
    WorkerRig rig;
    ASSERT_TRUE(rig.start());
    rig.frames.reset();
    EXPECT_TRUE(eventually([&] { return rig.control->is_closed(); }));
  }
  EXPECT_EQ(fake::record().closes.size(), 2u);
}

TEST_F(EncoderWorkerTest, StopIsAcknowledgedAndReleasesTheEncoder) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start());
  rig.encode(1920, 1080, 0);
  EXPECT_TRUE(rig.stop());
  EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
  EXPECT_EQ(fake::record().closes, std::vector<Vendor>{Vendor::Nvenc});
}

}  // namespace
}  // namespace orvex::replay::encoder
