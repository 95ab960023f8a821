// The encoder worker thread: start-up replies, the control queue served before frames,
// live reconfiguration, the ring it fills and frames that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "replay/clip/clip_writer.hpp"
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
// Bounds each wait for a reply, so a worker that never answers fails the test instead of hanging
// it.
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
    // Built after the adapters are set, because the worker looks for a back end on its own thread.
    WorkerRig rig;
    auto reply = rig.start();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
    // Read in the failing case too, so the record also holds attempts that were refused. The
    // thread name shows that the encoder is opened on the worker and not on the caller's thread.
    EXPECT_EQ(fake::record().opens.front().thread, "hw-encoder-worker");
  }
}

TEST_F(EncoderWorkerTest, ACaptureThatNeverDeliversItsDeviceFailsTheStart) {
  WorkerRig rig;
  // Destroying the sender without a value ends the worker's wait for a device, which it must
  // report as an error.
  rig.device_sender.reset();
  auto reply = rig.init->recv_for(kWait);
  // The outer check says that a reply came in time; the inner one says that the reply is an error.
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(error_text(reply->error()), "WGC capture error: WGC failed to supply a D3D11 device");
  // The worker closes its end of the frame queue when it gives up, which is how the capture side
  // learns that nobody will take more frames.
  EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
}

TEST_F(EncoderWorkerTest, StopIsServedBeforeFramesAlreadyQueued) {
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  // The frames are moved into the queue, so shared pointers to their slots are kept to see whether
  // they are released.
  std::vector<std::shared_ptr<capture::PooledTexture>> slots;
  for (int i = 0; i < 4; ++i) {
    auto frame = captured_frame(*rig.device, 1920, 1080, i * 16'666);
    slots.push_back(frame.slot);
    ASSERT_TRUE(rig.frames->try_send(std::move(frame)));
  }
  auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
  // Sent last but before the device arrives, so both queues hold work when the worker begins.
  // Served in order of arrival, the four frames would have been encoded first.
  ASSERT_TRUE(rig.control->send(Stop{std::move(ack_tx)}));
  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(ack_rx.recv_for(kWait));
  EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
  EXPECT_TRUE(fake::record().encodes.empty());
  EXPECT_EQ(rig.encoded->load(), 0u);
  // Frames dropped without being encoded must still give back their slots, or the capture pool
  // would run short of textures.
  for (const auto& slot : slots) EXPECT_FALSE(slot->in_use.load());
}

TEST_F(EncoderWorkerTest, EncodedUnitsAndTheirHeadersGoIntoTheRing) {
  WorkerRig rig(config_with(ResolutionPreset::P720));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1920, 1080, 1'000 + i * 16'666);
  EXPECT_EQ(rig.encoded->load(), 3u);
  // Capture times reach the ring unchanged: 1,000 + 2 * 16,666 is 34,332.
  EXPECT_EQ(ring_pts(*rig.ring), (std::vector<std::uint64_t>{1'000, 17'666, 34'332}));
  auto snapshot = rig.ring->snapshot_ring();
  ASSERT_TRUE(snapshot.headers);
  // The headers describe the encoded stream, 1280 wide, and not the 1920-wide capture.
  EXPECT_EQ(snapshot.headers->width, 1280);
  EXPECT_TRUE(snapshot.open->units.front().is_keyframe);
}

TEST_F(EncoderWorkerTest, OnlyWhatTheBackEndHandsBackIsStoredAndCounted) {
  // A unit without headers is stored and counted like any other. A call that succeeds with no
  // output adds nothing, so the counter follows units and not frames sent.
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
  // Scripted once the worker runs, so the refusal falls on the change requested next.
  fake::script(Vendor::Nvenc, {.reconfigure_failures = 1});
  auto reply = rig.reconfigure(config_with(ResolutionPreset::P720));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, "reconfigure rejected"));
  EXPECT_EQ(ring_pts(*rig.ring).size(), 3u);
  // Frames of the opening size need no reconfigure, so the one entry is the refused attempt.
  EXPECT_EQ(fake::record().reconfigures.size(), 1u);
  rig.encode(1920, 1080, 3 * 16'666);
  // The fourth frame carries on the old run; a key frame here would mean that the refused change
  // had restarted it.
  EXPECT_FALSE(fake::record().encodes.back().force_keyframe);
}

TEST_F(EncoderWorkerTest, AnAcceptedReconfigureEmptiesTheRingAndRestartsWithAKeyFrame) {
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1920, 1080, i * 16'666);
  // Only the frame rate differs, and that is enough to begin a new stream.
  auto reply = rig.reconfigure(config_with(ResolutionPreset::P1080, FrameratePreset::Fps30));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply);
  // Checked before another frame is sent: the old units go when the change is accepted, not when
  // the next unit arrives.
  EXPECT_TRUE(ring_pts(*rig.ring).empty());
  EXPECT_TRUE(rig.ring->snapshot_ring().headers);  // the headers stay until new ones come
  rig.encode(1920, 1080, 100'000);
  auto snapshot = rig.ring->snapshot_ring();
  ASSERT_TRUE(snapshot.open);
  ASSERT_EQ(snapshot.open->units.size(), 1u);
  EXPECT_TRUE(snapshot.open->units[0].is_keyframe);
  EXPECT_EQ(snapshot.open->units[0].duration_us, 33'333u);
}

// A change is judged by what the encoder would do, not by the names of the settings: one that
// comes to the encoder's running size, rate, bit rate and back end keeps the stream and what
// the ring holds, and the run follows the new settings from then on.
TEST_F(EncoderWorkerTest, AChangeThatLeavesTheEncoderAsItRunsKeepsTheRing) {
  auto bitrate = [](settings::ReplayConfig config, std::uint32_t mbps) {
    config.bitrate_mbps = mbps;
    return config;
  };
  // The buffer length is no concern of the encoder, so changing it alone gives no cause to drop
  // the stream.
  auto buffer = [](settings::ReplayConfig config, std::uint64_t secs) {
    config.buffer_duration_secs = secs;
    return config;
  };
  // Native is resolved by the size of the frames being captured. With 1920x1080 frames it equals
  // the running P1080 and the ring is kept; with 1280x720 frames it means a smaller stream and the
  // ring is emptied. Naming NVENC counts as a change even where the automatic choice already runs
  // it.
  const struct {
    const char* label;
    settings::ReplayConfig running, given;
    std::uint32_t captured_w, captured_h;
    bool kept;
  } cases[] = {
      {"Native on frames of the size encoded", config_with(ResolutionPreset::P1080),
       buffer(config_with(ResolutionPreset::Native), 120), 1920, 1080, true},
      {"a preset of the size a Native run encodes", config_with(ResolutionPreset::Native),
       config_with(ResolutionPreset::P720), 1280, 720, true},
      {"the same settings", config_with(ResolutionPreset::P1080), config_with(ResolutionPreset::P1080), 1920, 1080,
       true},
      {"Native on frames of another size", config_with(ResolutionPreset::P1080), config_with(ResolutionPreset::Native),
       1280, 720, false},
      {"another bit rate", config_with(ResolutionPreset::P1080), bitrate(config_with(ResolutionPreset::Native), 30),
       1920, 1080, false},
      {"another back end named", config_with(ResolutionPreset::P1080),
       config_with(ResolutionPreset::Native, FrameratePreset::Fps60, EncoderPreference::NvidiaNvenc), 1920, 1080,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake::reset();
    WorkerRig rig(c.running);
    ASSERT_TRUE(rig.start());
    for (std::uint64_t i = 0; i < 3; ++i) rig.encode(c.captured_w, c.captured_h, i * 16'666);
    // Counted after the first frames, because a Native run has already made one reconfigure of its
    // own to go from 1920x1080 to 1280x720.
    const auto reconfigures = fake::record().reconfigures.size();
    auto reply = rig.reconfigure(c.given);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(ring_pts(*rig.ring).size(), c.kept ? 3u : 0u);
    rig.encode(c.captured_w, c.captured_h, 3 * 16'666);
    EXPECT_EQ(fake::record().encodes.back().force_keyframe, !c.kept);
    // A kept stream makes no call to the back end, neither for the request nor for the frame that
    // follows it.
    if (c.kept) EXPECT_EQ(fake::record().reconfigures.size(), reconfigures);
  }
}

TEST_F(EncoderWorkerTest, ANativeResizeDropsTheOldStreamBeforeItsNewHeadersAreStored) {
  WorkerRig rig(config_with(ResolutionPreset::Native));
  ASSERT_TRUE(rig.start());
  for (std::uint64_t i = 0; i < 3; ++i) rig.encode(1280, 720, i * 16'666);
  ASSERT_EQ(rig.ring->snapshot_ring().headers->width, 1280);
  // No control message is involved: the new size comes with the frame itself.
  rig.encode(1600, 900, 50'000);
  auto snapshot = rig.ring->snapshot_ring();
  // Just the new unit remains. Emptying the ring after storing the output of this frame would lose
  // it too, and with it the key frame that the new stream depends on.
  EXPECT_EQ(ring_pts(*rig.ring), std::vector<std::uint64_t>{50'000});
  ASSERT_TRUE(snapshot.headers);
  EXPECT_EQ(snapshot.headers->width, 1600);
  EXPECT_EQ(snapshot.headers->height, 900);
  EXPECT_TRUE(snapshot.open->units[0].is_keyframe);
}

// The mixer's chunks as it stamps them: one AAC frame (1024 samples at 48 kHz) apart, on the
// same clock as the captured frames, from chunk `next_index` up to `until_us`.
void feed_audio(GopRingBuffer& ring, std::uint64_t& next_index, std::uint64_t until_us) {
  // The index belongs to the caller, so the next call goes on with the first chunk not yet sent,
  // leaving no gap and no repeat.
  for (;; ++next_index) {
    // Worked out from the index each time, so rounding does not add up: chunk 3 is at 64,000,
    // where three steps of 21,333 would give 63,999.
    const std::uint64_t pts = next_index * 1'024'000'000 / 48'000;
    if (pts > until_us) return;
    ring.push_audio_chunk({.data = share_bytes(Bytes(200, 0x21)), .pts_us = pts, .frames = 1024});
  }
}

// How far a clip cut from the ring now starts its sound after its first picture, by their
// capture times: the chunks the clip writer takes against the first frame it keeps.
std::optional<std::uint64_t> audio_lead_in_us(const GopRingBuffer& ring) {
  auto cut = clip::cut_snapshot(ring.snapshot_ring(), std::nullopt, "Clip", "unused");
  if (!cut) return std::nullopt;
  // The oldest closed group comes first. Before a second key frame has closed one, the pictures
  // are all in the open group.
  const auto& first = cut->groups.empty() ? cut->open->units.front() : cut->groups.front()->units.front();
  // Ten seconds is far more than the test records, so the end of the window cuts nothing off and
  // only its start matters.
  const auto audio = clip::select_audio_window(cut->audio, first.pts_us, first.pts_us + 10'000'000);
  if (audio.empty()) return std::nullopt;
  // The subtraction is unsigned: a chunk stamped before the picture would wrap to a huge number
  // and fail the caller's limit.
  return audio.front()->pts_us - first.pts_us;
}

// Frames captured just before the encoder changes settings wait in its queue and are encoded
// after the ring drops the old stream; they open the clips of the new settings, whose sound
// must start with them, not with the first chunk the mixer sends after the change.
TEST_F(EncoderWorkerTest, TheSoundOfAClipStartsWithinOneAacFrameOfItsFirstPictureAfterAnyRestart) {
  // 1,024 samples at 48 kHz last 21,333 microseconds. For a picture at 950,000 the next chunk is
  // number 45, at 960,000, a lead-in of 10,000. If the ring lost the sound sent before the change,
  // the first chunk left would be number 48, at 1,024,000, and the lead-in 74,000.
  constexpr std::uint64_t kAacFrameUs = 21'333;
  enum class Change { Profile, Encoder, NativeResize };
  const std::pair<Change, const char*> cases[] = {
      {Change::Profile, "profile switch"}, {Change::Encoder, "encoder switch"}, {Change::NativeResize, "native resize"}};
  for (const auto& [change, label] : cases) {
    SCOPED_TRACE(label);
    fake::reset();
    const bool native = change == Change::NativeResize;
    WorkerRig rig(config_with(native ? ResolutionPreset::Native : ResolutionPreset::P1080));
    std::uint64_t audio_index = 0;
    const std::uint32_t w = native ? 1280 : 1920, h = native ? 720 : 1080;
    // One second of stream, the mixer a little ahead of the encoder as it runs.
    ASSERT_TRUE(rig.start());
    for (std::uint64_t pts = 0; pts < 950'000; pts += 16'666) {
      feed_audio(*rig.ring, audio_index, pts + 30'000);
      rig.encode(w, h, pts);
    }
    // The change takes effect at 1.01 s, with the three frames captured since 0.95 s still
    // queued behind it; the mixer has stamped its chunks up to then.
    feed_audio(*rig.ring, audio_index, 1'010'000);
    std::vector<std::shared_ptr<capture::PooledTexture>> slots;
    const std::uint32_t nw = native ? 1600 : w, nh = native ? 900 : h;
    // Stays empty for a native resize, which is set off by a frame and has no reply to wait for.
    std::optional<runtime::OneshotReceiver<std::expected<void, ReplayError>>> reply;
    if (!native) {
      auto [reply_tx, reply_rx] = runtime::oneshot<std::expected<void, ReplayError>>();
      auto config = change == Change::Profile
                        ? config_with(ResolutionPreset::P720, FrameratePreset::Fps30)
                        : config_with(ResolutionPreset::P1080, FrameratePreset::Fps60, EncoderPreference::AmdAmf);
      // Sent ahead of the frames below, so the worker applies the change before it encodes them.
      ASSERT_TRUE(rig.control->send(Reconfigure{std::move(config), std::move(reply_tx)}));
      reply.emplace(std::move(reply_rx));
    }
    for (std::uint64_t pts = 950'000; pts < 1'000'000; pts += 16'666) {
      auto frame = captured_frame(*rig.device, nw, nh, pts);
      slots.push_back(frame.slot);
      ASSERT_TRUE(rig.frames->send(std::move(frame)));
    }
    if (reply) {
      auto replied = reply->recv_for(kWait);
      ASSERT_TRUE(replied && *replied);
    }
    // Each queued frame must be finished before more sound is added; otherwise the new chunks
    // could arrive ahead of the restart under test.
    ASSERT_TRUE(eventually([&] {
      return std::ranges::none_of(slots, [](const auto& slot) { return slot->in_use.load(); });
    }));
    // The mixer goes on after the change.
    feed_audio(*rig.ring, audio_index, 1'200'000);
    for (std::uint64_t pts = 1'000'000; pts < 1'200'000; pts += 16'666) rig.encode(nw, nh, pts);

    // The first unit is the first frame queued behind the change, so the old stream is gone and no
    // waiting frame was lost with it.
    ASSERT_EQ(ring_pts(*rig.ring).front(), 950'000u);
    const auto lead_in = audio_lead_in_us(*rig.ring);
    ASSERT_TRUE(lead_in);
    EXPECT_LT(*lead_in, kAacFrameUs);
  }
}

TEST_F(EncoderWorkerTest, AFailedFrameIsReportedFreesItsSlotAndTheWorkerGoesOn) {
  test::LogCapture logs;
  WorkerRig rig(config_with(ResolutionPreset::P1080));
  ASSERT_TRUE(rig.start());
  fake::script(Vendor::Nvenc, {.encode_failures = 1});
  rig.encode(1920, 1080, 0);  // returns once the slot is free again
  const std::string text = "Hardware frame encoding failed: scripted encode failure";
  // The same failure goes two ways: the bare text to the error receiver, and a prefixed line to
  // the log.
  EXPECT_EQ(rig.error_texts(), std::vector<std::string>{text});
  EXPECT_EQ(rig.encoded->load(), 0u);
  const test::LogLine line{log::Level::Error, "tarnwick_lib::replay::encoder", "Hardware encode error: " + text};
  // Looks for one line among others, since opening the encoder writes to the log as well.
  EXPECT_THAT(logs.lines(), ::testing::Contains(line));
  // The scripted failure is used up, so this frame shows that the worker and its encoder are still
  // in use.
  rig.encode(1920, 1080, 16'666);
  EXPECT_EQ(rig.encoded->load(), 1u);
}

TEST_F(EncoderWorkerTest, TheWorkerEndsWhenEitherQueueCloses) {
  {
    WorkerRig rig;
    ASSERT_TRUE(rig.start());
    // One queue is dropped and the other watched: the worker has to notice the loss while idle and
    // then close its end of the queue that is left. The second block does the same the other way
    // round.
    rig.control.reset();
    EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
  }
  {
    WorkerRig rig;
    ASSERT_TRUE(rig.start());
    rig.frames.reset();
    EXPECT_TRUE(eventually([&] { return rig.control->is_closed(); }));
  }
  // The record covers both blocks, so two closes mean that each worker released its encoder on the
  // way out.
  EXPECT_EQ(fake::record().closes.size(), 2u);
}

TEST_F(EncoderWorkerTest, StopIsAcknowledgedAndReleasesTheEncoder) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start());
  rig.encode(1920, 1080, 0);
  EXPECT_TRUE(rig.stop());
  // The acknowledgement alone is not taken as the end of the worker; the closes are read after its
  // frame queue is seen to be closed.
  EXPECT_TRUE(eventually([&] { return rig.frames->is_closed(); }));
  EXPECT_EQ(fake::record().closes, std::vector<Vendor>{Vendor::Nvenc});
}

}  // namespace
}  // namespace orvex::replay::encoder
