// The whole encoder on the driver stand-ins: which back end each preference opens on which
// adapters, start-up replies of failed driver calls, a capture of the virtual desktop encoded
// into the ring and judged by ffprobe and ffmpeg, and live changes of the running worker.
// The worker and the capture run on threads of their own; the test's thread drives them
// through their queues and waits on them with bounded waits only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "replay/capture/capture_session.hpp"
#include "replay/capture/desktop_fixture.hpp"
#include "replay/encoder/encoder_fixture.hpp"
#include "replay/encoder/encoder_pipeline.hpp"
#include "replay/encoder/worker_rig.hpp"
#include "runtime/clock.hpp"

namespace orvex::replay::encoder {
namespace {

using namespace std::chrono_literals;
using namespace orvex::test;
using settings::EncoderPreference;
using settings::FrameratePreset;
using settings::ResolutionPreset;

const auto* const kCacheEnvironment = ::testing::AddGlobalTestEnvironment(new ContentCacheEnvironment);

const std::string kNvencName = "NVIDIA NVENC (H.264)";
const std::string kAmfName = "AMD AMF VCE (H.264)";
const std::string kNoEncoder =
    "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled.";
const std::string kNoModule = " unavailable: The specified module could not be found. (0x8007007E)";
const std::string kNoNvenc = "Hardware encoder initialization failed: nvEncodeAPI64.dll" + kNoModule;
const std::string kNoAmf = "Hardware encoder initialization failed: amfrt64.dll" + kNoModule;

// The ring's units as an elementary stream with its current headers.
ElementaryStream ring_stream(const GopRingBuffer& ring) {
  ElementaryStream stream;
  stream.headers = ring.snapshot_ring().headers;
  for (const auto& unit : ring_units(ring)) stream.add(unit);
  return stream;
}

using EncoderIntegration = DesktopTest;

// ---- choosing the back end ---------------------------------------------------------

TEST_F(EncoderIntegration, EachPreferenceOpensTheBackEndTheAdaptersAllow) {
  struct Case {
    EncoderPreference preference;
    std::initializer_list<std::uint32_t> adapters;
    std::string outcome;  // the back end's name or the error's display text
  } cases[] = {
      {EncoderPreference::AutoHardware, {kNvidia}, kNvencName},
      {EncoderPreference::AutoHardware, {kAmd}, kAmfName},
      {EncoderPreference::AutoHardware, {kNvidia, kAmd}, kNvencName},
      {EncoderPreference::AutoHardware, {}, kNoEncoder},
      {EncoderPreference::NvidiaNvenc, {kNvidia}, kNvencName},
      {EncoderPreference::NvidiaNvenc, {kAmd}, kNoNvenc},
      {EncoderPreference::NvidiaNvenc, {kNvidia, kAmd}, kNvencName},
      {EncoderPreference::NvidiaNvenc, {}, kNoNvenc},
      {EncoderPreference::AmdAmf, {kNvidia}, kNoAmf},
      {EncoderPreference::AmdAmf, {kAmd}, kAmfName},
      {EncoderPreference::AmdAmf, {kNvidia, kAmd}, kAmfName},
      {EncoderPreference::AmdAmf, {}, kNoAmf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "preference " << static_cast<int>(c.preference) << ", "
                                      << c.adapters.size() << " adapters, expecting " << c.outcome);
    set_adapters(c.adapters);
    auto pipeline = create_hardware_encoder(config_with(ResolutionPreset::P720, FrameratePreset::Fps60, c.preference),
                                            make_device());
    EXPECT_EQ(pipeline ? pipeline->encoder->encoder_name() : display_replay_error(pipeline.error()), c.outcome);
  }
}

TEST_F(EncoderIntegration, AFailedDriverCallAtStartIsTheWorkersReply) {
  struct Case {
    EncoderPreference preference;
    std::vector<std::pair<const char*, std::int32_t>> failures;
    std::string reply;  // the back end's name or the error's display text
  } cases[] = {
      {EncoderPreference::NvidiaNvenc, {{"nvEncOpenEncodeSessionEx", 4}},
       "Hardware encoder initialization failed: nvEncOpenEncodeSessionEx failed: status=4"},
      {EncoderPreference::NvidiaNvenc, {{"nvEncInitializeEncoder", 10}},
       "Hardware encoder initialization failed: nvEncInitializeEncoder failed (10): nvEncInitializeEncoder: "
       "injected failure"},
      {EncoderPreference::AmdAmf, {{"CreateComponent", 11}},
       "Hardware encoder initialization failed: AMFFactory::CreateComponent(VCE_AVC) failed: 11"},
      {EncoderPreference::AmdAmf, {{"Init", 14}}, "Hardware encoder initialization failed: AMFComponent::Init/ReInit failed: 14"},
      // Automatic choice: a failed NVENC falls back to AMF; both failing is no encoder.
      {EncoderPreference::AutoHardware, {{"NvEncodeAPICreateInstance", 15}}, kAmfName},
      {EncoderPreference::AutoHardware, {{"NvEncodeAPICreateInstance", 15}, {"AMFInit", 1}}, kNoEncoder},
  };
  set_adapters({kNvidia, kAmd});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    platform::sim::clear_failures();
    for (const auto& [call, code] : c.failures) platform::sim::inject_failure(call, code);
    WorkerRig rig(config_with(ResolutionPreset::P720, FrameratePreset::Fps60, c.preference));
    auto reply = rig.start();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply ? **reply : display_replay_error(reply->error()), c.reply);
  }
}

// ---- capture, convert, encode ----------------------------------------------------------

// The capture handler's clock. Each read moves it on by one frame interval, but only once
// the worker has stored every frame taken so far, and never past `frames` intervals: the
// capture hands the worker exactly `frames` frames stamped one interval apart, one at a
// time, and paces out the refreshes in between instead of dropping frames.
class FrameStepClock final : public runtime::Clock {
 public:
  FrameStepClock(std::shared_ptr<const std::atomic<std::uint64_t>> encoded, std::uint64_t frames,
                 std::chrono::nanoseconds interval)
      : encoded_(std::move(encoded)), frames_(frames), interval_(interval) {}

  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    if (taken_ < frames_ && encoded_->load() == taken_) ++taken_;
    return start() + taken_ * interval_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point{} +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(taken_ * interval_);
  }
  static std::chrono::steady_clock::time_point start() { return {}; }

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> encoded_;
  std::uint64_t frames_;
  std::chrono::nanoseconds interval_;
  mutable std::mutex mutex_;
  mutable std::uint64_t taken_ = 0;
};

class CaptureToRing : public EncoderIntegration, public ::testing::WithParamInterface<const char*> {};

// A 1920 x 1080 desktop captured for 3 s at 60 fps and encoded at 1280 x 720: every frame
// goes through the converter, on NVENC and on AMF.
TEST_P(CaptureToRing, ThreeSecondsOfTheDesktopMakeAStreamFfmpegDecodes) {
  constexpr std::uint64_t kFrames = 180;
  constexpr std::chrono::nanoseconds kInterval{1'000'000'000 / 60};
  use_desktop({{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}, {"content", "changing"}}}},
               {"adapters", {{{"vendor", GetParam()}}}}});
  const auto config = config_with(ResolutionPreset::P720);
  WorkerRig rig(config);
  FrameStepClock clock(rig.encoded, kFrames, kInterval);

  capture::StartCaptureArgs args{.config = config,
                                 .frame_sender = std::move(*rig.frames),
                                 .device_sender = std::move(*rig.device_sender),
                                 .fps_cell = std::make_shared<std::atomic<std::uint32_t>>(60),
                                 .dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0),
                                 .epoch = FrameStepClock::start(),
                                 .clock = &clock};
  args.config.target = settings::PrimaryMonitor{};
  rig.frames.reset();
  rig.device_sender.reset();
  auto started = capture::start_capture(std::move(args));
  ASSERT_TRUE(started) << display_replay_error(started.error());
  auto reply = rig.init->recv_for(WorkerRig::kWait);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, std::string(GetParam()) == "nvidia" ? kNvencName : kAmfName);

  // Every frame must come in a few refreshes of the one before.
  for (std::uint64_t seen = 0; seen < kFrames; seen = rig.encoded->load())
    ASSERT_TRUE(runtime::test::eventually([&] { return rig.encoded->load() > seen; })) << "stuck at " << seen;
  EXPECT_TRUE(rig.stop());
  capture::stop_capture(started->session);
  EXPECT_EQ(rig.encoded->load(), kFrames);
  EXPECT_TRUE(rig.error_texts().empty());

  const auto units = ring_units(*rig.ring);
  ASSERT_EQ(units.size(), kFrames);
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    const auto pts = std::chrono::duration_cast<std::chrono::microseconds>((i + 1) * kInterval).count();
    ASSERT_EQ(units[i].pts_us, static_cast<std::uint64_t>(pts)) << i;
    ASSERT_EQ(units[i].duration_us, 16'666u) << i;
  }
  const auto file = ring_stream(*rig.ring).write("capture.h264");
  const auto facts = probe(file);
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.profile, "High");
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 720);
  EXPECT_EQ(facts.frames, static_cast<int>(kFrames));
  EXPECT_EQ(facts.key_frames, (std::vector<int>{0, 60, 120}));
  EXPECT_EQ(decode_errors(file), "");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, CaptureToRing, ::testing::Values("nvidia", "amd"),
                         [](const auto& info) { return std::string(info.param); });

// ---- live changes ---------------------------------------------------------------------

TEST_F(EncoderIntegration, LiveChangesTakeEffectAndRejectedOnesLeaveTheOldSettingsInForce) {
  struct Step {
    const char* change;
    ResolutionPreset resolution;
    FrameratePreset rate;
    std::uint32_t mbps;
    const char* failing_call;  // a driver call made to fail, or none
    std::string reply;         // empty for success
    // What is in force afterwards, and what the ring then holds of the stream.
    EncodeSize size;
    std::uint32_t fps, mbps_in_force;
    int frames;
    std::vector<int> key_frames;
  } steps[] = {
      {"start", ResolutionPreset::P720, FrameratePreset::Fps60, 20, nullptr, "", {1280, 720}, 60, 20, 40, {0}},
      {"bit rate", ResolutionPreset::P720, FrameratePreset::Fps60, 8, nullptr, "", {1280, 720}, 60, 8, 40, {0}},
      {"frame rate", ResolutionPreset::P720, FrameratePreset::Fps30, 8, nullptr, "", {1280, 720}, 30, 8, 40, {0, 30}},
      {"size", ResolutionPreset::P1080, FrameratePreset::Fps30, 8, nullptr, "", {1920, 1080}, 30, 8, 40, {0, 30}},
      {"refused by the driver", ResolutionPreset::P720, FrameratePreset::Fps60, 8, "nvEncReconfigureEncoder",
       "Hardware encoder initialization failed: nvEncReconfigureEncoder failed (12): nvEncReconfigureEncoder: "
       "injected failure",
       {1920, 1080}, 30, 8, 80, {0, 30, 60}},
  };
  set_adapters({kNvidia});
  std::optional<WorkerRig> rig;
  std::uint32_t picture = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.change);
    auto config = config_with(s.resolution, s.rate, EncoderPreference::NvidiaNvenc);
    config.bitrate_mbps = s.mbps;
    if (!rig) {
      rig.emplace(config);
      ASSERT_TRUE(rig->start());
    } else {
      if (s.failing_call) platform::sim::inject_failure(s.failing_call, 12);
      auto reply = rig->reconfigure(config);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply ? "" : display_replay_error(reply->error()), s.reply);
    }
    for (int i = 0; i < 40; ++i, ++picture)
      rig->encode(captured_frame(frame_texture(*rig->device, 1280, 720, picture), 1280, 720, picture * 16'666ull));

    EXPECT_TRUE(rig->error_texts().empty());
    const auto units = ring_units(*rig->ring);
    for (const auto& unit : units) ASSERT_EQ(unit.duration_us, 1'000'000 / s.fps);
    const auto stream = ring_stream(*rig->ring);
    const auto file = stream.write("live.h264");
    const auto facts = probe(file);
    EXPECT_EQ(facts.width, static_cast<int>(s.size.width));
    EXPECT_EQ(facts.height, static_cast<int>(s.size.height));
    EXPECT_EQ(facts.frames, s.frames);
    EXPECT_EQ(facts.key_frames, s.key_frames);
    EXPECT_EQ(decode_errors(file), "");
    const double bits_per_second = stream.bytes.size() * 8.0 * s.fps / s.frames;
    EXPECT_NEAR(bits_per_second, s.mbps_in_force * 1e6, s.mbps_in_force * 0.25e6);
  }
}

}  // namespace
}  // namespace orvex::replay::encoder
