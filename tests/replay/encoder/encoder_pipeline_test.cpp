// The encoder pipeline on the test's thread: back-end selection, settings checks, the
// encode size, direct BGRA input or conversion, key frames and live changes.
#include <gtest/gtest.h>

#include <vector>

#include "platform/system_error.hpp"
#include "replay/encoder/worker_fixture.hpp"
#include "replay/encoder/encoder_pipeline.hpp"
#include "replay/log_capture.hpp"

namespace orvex::replay::encoder {
namespace {

using fake::Vendor;
using settings::EncoderPreference;
using settings::FrameratePreset;
using settings::ResolutionPreset;
namespace p = orvex::platform;

// Fixture for tests that call the pipeline directly, with no worker thread or queue between them.
// Results are read in two places: the pipeline's own fields, and the fake back end's record of
// opens, reconfigures, encodes and closes.
class EncoderPipelineTest : public EncoderTest {
 protected:
  EncoderPipeline open(const settings::ReplayConfig& config) {
    auto pipeline = create_hardware_encoder(config, device);
    EXPECT_TRUE(pipeline) << (pipeline ? "" : error_text(pipeline.error()));
    return std::move(*pipeline);
  }
  // Encodes one frame and returns the back end's record of it.
  fake::EncodeCall encode(EncoderPipeline& pipeline, std::uint32_t w, std::uint32_t h, std::uint64_t ts = 0) {
    // The result has two layers: an error, or a success that may hold no output. Both must be good
    // here, so this helper suits only frames that are expected to yield a unit.
    auto out = encode_frame(pipeline, captured_frame(*device, w, h, ts));
    EXPECT_TRUE(out && *out) << (out ? "no output" : error_text(out.error()));
    // Returned by value, so a caller can keep it while later encodes add to the record.
    return fake::record().encodes.back();
  }
};

TEST_F(EncoderPipelineTest, PreferenceAndPresentAdaptersChooseTheBackEnd) {
  const auto no_nvenc = fake::absent_error(Vendor::Nvenc);
  const auto no_amf = fake::absent_error(Vendor::Amf);
  const auto none = ReplayError::plain(ReplayErrorKind::NoHardwareEncoder);
  // With AutoHardware, NVENC wins when both adapters are present and AMF is taken only without it.
  // A named back end is not replaced by the other one: its absence gives that vendor's own error,
  // and NoHardwareEncoder is kept for the automatic choice that finds neither.
  struct Case {
    EncoderPreference preference;
    bool nvenc, amf;
    std::expected<std::string_view, ReplayError> outcome;
  } cases[] = {
      {EncoderPreference::AutoHardware, true, true, fake::kNvencName},
      {EncoderPreference::AutoHardware, true, false, fake::kNvencName},
      {EncoderPreference::AutoHardware, false, true, fake::kAmfName},
      {EncoderPreference::AutoHardware, false, false, std::unexpected(none)},
      {EncoderPreference::NvidiaNvenc, true, true, fake::kNvencName},
      {EncoderPreference::NvidiaNvenc, false, true, std::unexpected(no_nvenc)},
      {EncoderPreference::AmdAmf, true, true, fake::kAmfName},
      {EncoderPreference::AmdAmf, true, false, std::unexpected(no_amf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.preference) << " nvenc " << c.nvenc << " amf " << c.amf);
    // Brings back adapters removed by the case before. Without it the third case, which needs AMF,
    // would still run with the AMF removal of the second.
    fake::reset();
    if (!c.nvenc) fake::remove(Vendor::Nvenc);
    if (!c.amf) fake::remove(Vendor::Amf);
    auto pipeline = create_hardware_encoder(config_with(ResolutionPreset::P1080, FrameratePreset::Fps60, c.preference), device);
    if (c.outcome) {
      ASSERT_TRUE(pipeline) << error_text(pipeline.error());
      EXPECT_EQ(pipeline->encoder->encoder_name(), *c.outcome);
    } else {
      ASSERT_FALSE(pipeline);
      EXPECT_EQ(pipeline.error(), c.outcome.error());
    }
  }
  EXPECT_EQ(error_text(none),
            "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled.");
}

TEST_F(EncoderPipelineTest, DeviceFailuresAreReturnedAsTheyCome) {
  // The device itself is the fixture's ordinary one; just this query is made to fail. The error
  // text keeps the failing step, the system message and the code.
  p::sim::inject_failure(std::string(d3d11::call::query_multithread), p::E_NOINTERFACE, 1);
  auto unprotected = create_hardware_encoder({}, device);
  ASSERT_FALSE(unprotected);
  EXPECT_EQ(error_text(unprotected.error()),
            "Hardware encoder initialization failed: ID3D11Multithread cast failed: No such interface supported "
            "(0x80004002)");

  // A device made with false has no video interface, which stops creation with a message of its
  // own.
  auto no_video = create_hardware_encoder({}, test::make_device(false));
  ASSERT_FALSE(no_video);
  EXPECT_EQ(error_text(no_video.error()),
            "Hardware encoder initialization failed: ID3D11VideoDevice unsupported: No such interface supported "
            "(0x80004002)");
  // Both failures return before a back end is opened, so there is no encoder session left to
  // close.
  EXPECT_TRUE(fake::record().opens.empty());
}

TEST_F(EncoderPipelineTest, OpeningLogsTheEncoderAndItsTableSettings) {
  test::LogCapture logs;
  // The automatic preference then falls to AMF, which is why the log line below names it.
  fake::remove(Vendor::Nvenc);
  auto config = config_with(ResolutionPreset::Native, FrameratePreset::Fps30);
  config.bitrate_mbps = 35;
  auto pipeline = open(config);
  // The interval equals the frame rate, which puts key frames one second apart: 30 frames at 30
  // fps.
  EXPECT_EQ(pipeline.keyframe_interval, 30u);
  // Native takes its size from captured frames and none has come yet, so the encoder opens at
  // 1920x1080 and moves later if a frame differs.
  EXPECT_EQ(fake::record().opens.back().size, (EncodeSize{1920, 1080}));
  // The whole log is compared, so a second line written while opening would fail the test as well.
  EXPECT_EQ(logs.lines(), (std::vector<test::LogLine>{
                              {log::Level::Info, "tarnwick_lib::replay::encoder",
                               "Initialized strict GPU hardware encoder encoder=AMD AMF VCE (H.264) width=1920 "
                               "height=1080 fps=30 bitrate_mbps=35"}}));
}

TEST_F(EncoderPipelineTest, NativeCapturesAreEncodedAtAnEvenSizeWithinBounds) {
  // Odd sides are rounded down to even ones, 1279x719 to 1278x718. Sizes out of range are brought
  // to the bounds: 100x50 is raised to 128x128 and 5120x2880 comes down to 3840x2160. Only the
  // last row needs no change, so only there can the captured frame itself be the input.
  struct Case {
    EncodeSize captured, encoded;
    bool direct;
  } cases[] = {
      {{1279, 719}, {1278, 718}, false},
      {{100, 50}, {128, 128}, false},
      {{5120, 2880}, {3840, 2160}, false},
      {{1280, 720}, {1280, 720}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.captured.width << "x" << c.captured.height);
    auto pipeline = open(config_with(ResolutionPreset::Native, FrameratePreset::Fps60, EncoderPreference::NvidiaNvenc));
    auto call = encode(pipeline, c.captured.width, c.captured.height);
    // There is a reconfigure to read in each case because the encoder opened at 1920x1080 and no
    // row encodes at that size. The record is not reset between cases, so the last entry is the
    // one that counts.
    EXPECT_EQ(fake::record().reconfigures.back().size, c.encoded);
    EXPECT_EQ(call.encode, c.encoded);
    EXPECT_EQ(call.input, c.encoded);  // an NV12 texture of the encode size, or the frame itself
    EXPECT_EQ(call.bgra, c.direct);
  }
}

TEST_F(EncoderPipelineTest, OnlyAFrameOfTheEncodeSizeGoesDirectlyToABackEndThatTakesBgra) {
  // Direct input needs both conditions. AMF converts even a frame of the right size, and NVENC
  // converts when 1920x1080 has to become 1280x720. The input has the encode size either way.
  struct Case {
    EncoderPreference preference;
    ResolutionPreset resolution;
    bool direct;
    EncodeSize input;
  } cases[] = {
      {EncoderPreference::NvidiaNvenc, ResolutionPreset::P1080, true, {1920, 1080}},
      {EncoderPreference::AmdAmf, ResolutionPreset::P1080, false, {1920, 1080}},
      {EncoderPreference::NvidiaNvenc, ResolutionPreset::P720, false, {1280, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.preference));
    auto pipeline = open(config_with(c.resolution, FrameratePreset::Fps60, c.preference));
    auto call = encode(pipeline, 1920, 1080);
    EXPECT_EQ(call.bgra, c.direct);
    EXPECT_EQ(call.input, c.input);
    // The processor is created only once a frame needs converting, so it stays null after a direct
    // one.
    EXPECT_EQ(pipeline.converter.processor != nullptr, !c.direct);
  }
}

TEST_F(EncoderPipelineTest, KeyFramesComeEveryFrameRateFramesWithTheRatesDuration) {
  // A duration is one second in microseconds divided by the rate, with the fraction dropped:
  // 1,000,000 / 60 gives 16,666.
  struct Case {
    FrameratePreset rate;
    std::uint64_t fps;
    std::uint32_t duration_us;
  } cases[] = {{FrameratePreset::Fps30, 30, 33'333}, {FrameratePreset::Fps60, 60, 16'666}, {FrameratePreset::Fps120, 120, 8'333}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    fake::reset();
    auto pipeline = open(config_with(ResolutionPreset::P1080, c.rate));
    // One texture serves the whole case, which runs to 241 frames at 120 fps.
    auto texture = test::solid_texture(*device, 1920, 1080, {0, 0, 0});
    std::vector<std::uint64_t> keyframes;
    // The upper bound is included so that the third key frame is reached: at 30 fps the forced
    // frames are 0, 30 and 60.
    for (std::uint64_t i = 0; i <= 2 * c.fps; ++i) {
      // Timestamps start at 1,000 rather than 0, which shows that they are passed through and not
      // counted up by the pipeline.
      ASSERT_TRUE(encode_frame(pipeline, captured_frame(texture, 1920, 1080, 1'000 + i * c.duration_us)));
      auto call = fake::record().encodes.back();
      if (call.force_keyframe) keyframes.push_back(i);
      EXPECT_EQ(call.duration_us, c.duration_us);
      EXPECT_EQ(call.pts_us, 1'000 + i * c.duration_us);
    }
    EXPECT_EQ(keyframes, (std::vector<std::uint64_t>{0, c.fps, 2 * c.fps}));
  }
}

TEST_F(EncoderPipelineTest, AResizedNativeCaptureMovesTheEncoderAndStartsWithAKeyFrame) {
  auto pipeline = open(config_with(ResolutionPreset::Native));
  // Three frames of a 60-frame interval leave the run far from its next regular key frame, so the
  // one below can only come from the resize.
  for (int i = 0; i < 3; ++i) encode(pipeline, 1280, 720);
  // The first 1280x720 frame already moved the encoder from its opening size. Clearing the flag
  // ties the later check to the 1600x900 frame.
  pipeline.stream_restarted = false;
  auto call = encode(pipeline, 1600, 900);
  EXPECT_EQ(fake::record().reconfigures.back().size, (EncodeSize{1600, 900}));
  EXPECT_EQ(call.encode, (EncodeSize{1600, 900}));
  EXPECT_TRUE(call.force_keyframe);
  EXPECT_TRUE(pipeline.stream_restarted);
  // The resize sets the count back to zero and the new frame makes it one; an unbroken run would
  // stand at four.
  EXPECT_EQ(pipeline.frame_count, 1u);
}

TEST_F(EncoderPipelineTest, ARejectedSizeChangeIsRetriedOnEveryFrame) {
  auto pipeline = open(config_with(ResolutionPreset::Native));
  // Scripted after the open, so the failures fall on the reconfigures that the 1280x720 frames ask
  // for.
  fake::script(Vendor::Nvenc, {.reconfigure_failures = 2});
  for (int i = 0; i < 2; ++i) {
    auto out = encode_frame(pipeline, captured_frame(*device, 1280, 720));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, "reconfigure rejected"));
  }
  auto call = encode(pipeline, 1280, 720);
  // Two refused attempts and one accepted. If the pipeline took the new size as its own before the
  // back end agreed, the second frame would find nothing to change and the count would stop short.
  EXPECT_EQ(fake::record().reconfigures.size(), 3u);
  EXPECT_EQ(call.encode, (EncodeSize{1280, 720}));
  EXPECT_TRUE(call.force_keyframe);
}

TEST_F(EncoderPipelineTest, AnAcceptedChangeTakesTheTableSizeAndRestartsTheKeyFrameCount) {
  auto pipeline = open(config_with(ResolutionPreset::P1080));
  for (int i = 0; i < 5; ++i) encode(pipeline, 1920, 1080);
  auto config = config_with(ResolutionPreset::P720, FrameratePreset::Fps30);
  ASSERT_TRUE(apply_encoder_config(pipeline, config));
  // A preset size is applied at once, without waiting for a frame.
  EXPECT_EQ(fake::record().reconfigures.back().size, (EncodeSize{1280, 720}));
  EXPECT_EQ(pipeline.config, config);
  EXPECT_EQ(pipeline.keyframe_interval, 30u);
  // The converter has to follow the encoder, or it would go on producing 1920x1080 input for a
  // 1280x720 stream.
  EXPECT_EQ(pipeline.converter.output_width, 1280u);
  EXPECT_EQ(pipeline.converter.rate, 30u);
  auto call = encode(pipeline, 1920, 1080);
  EXPECT_TRUE(call.force_keyframe);
  EXPECT_EQ(call.duration_us, 33'333u);
}

TEST_F(EncoderPipelineTest, ARejectedChangeLeavesTheConverterAndTheRunAsTheyWere) {
  auto pipeline = open(config_with(ResolutionPreset::P1080));
  for (int i = 0; i < 5; ++i) encode(pipeline, 1920, 1080);
  // A copy, so that it can be compared with the pipeline's configuration after the refused change.
  const auto before = pipeline.config;
  fake::script(Vendor::Nvenc, {.reconfigure_failures = 1});
  auto applied = apply_encoder_config(pipeline, config_with(ResolutionPreset::P720, FrameratePreset::Fps30));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, "reconfigure rejected"));
  EXPECT_EQ(pipeline.config, before);
  EXPECT_EQ(pipeline.keyframe_interval, 60u);
  EXPECT_EQ(pipeline.frame_count, 5u);
  EXPECT_EQ((EncodeSize{pipeline.converter.output_width, pipeline.converter.output_height}), (EncodeSize{1920, 1080}));
  EXPECT_EQ(pipeline.converter.rate, 60u);
  // A frame that needs conversion still comes out at the old size and rate.
  auto call = encode(pipeline, 2560, 1440);
  EXPECT_EQ(call.input, (EncodeSize{1920, 1080}));
  EXPECT_EQ(call.duration_us, 16'666u);
  // This is frame 5 of the old run, counted from zero, and the next key frame is due at 60.
  EXPECT_FALSE(call.force_keyframe);
}

TEST_F(EncoderPipelineTest, ChangingThePreferredEncoderSwitchesBackEndOrKeepsTheOldOne) {
  auto pipeline = open(config_with(ResolutionPreset::P1080));
  ASSERT_EQ(pipeline.encoder->encoder_name(), fake::kNvencName);

  // With AMF gone, the change fails while opening the new back end. The empty list of closes below
  // shows that the old encoder is not given up before a new one is ready.
  fake::remove(Vendor::Amf);
  auto refused = apply_encoder_config(pipeline, config_with(ResolutionPreset::P720, FrameratePreset::Fps60, EncoderPreference::AmdAmf));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fake::absent_error(Vendor::Amf));
  EXPECT_EQ(pipeline.encoder->encoder_name(), fake::kNvencName);
  EXPECT_EQ(pipeline.config.preferred_encoder, EncoderPreference::AutoHardware);
  EXPECT_EQ(pipeline.converter.output_width, 1920u);
  EXPECT_TRUE(fake::record().closes.empty());
  EXPECT_EQ(encode(pipeline, 1920, 1080).vendor, Vendor::Nvenc);

  // Makes AMF available again and empties the record, while the pipeline keeps its NVENC encoder.
  // The single close expected below is therefore the one made by the switch.
  fake::reset();
  auto config = config_with(ResolutionPreset::P720, FrameratePreset::Fps30, EncoderPreference::AmdAmf);
  ASSERT_TRUE(apply_encoder_config(pipeline, config));
  EXPECT_EQ(pipeline.encoder->encoder_name(), fake::kAmfName);
  EXPECT_EQ(fake::record().closes, std::vector<Vendor>{Vendor::Nvenc});
  EXPECT_EQ(fake::record().opens.back().size, (EncodeSize{1280, 720}));
  EXPECT_EQ(pipeline.config, config);
  auto call = encode(pipeline, 1920, 1080);
  EXPECT_EQ(call.vendor, Vendor::Amf);
  // A decoder cannot continue one encoder's stream with another's predicted frames, so the new
  // back end has to begin with a key frame.
  EXPECT_TRUE(call.force_keyframe);
}

}  // namespace
}  // namespace orvex::replay::encoder
