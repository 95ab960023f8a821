// The audio pipeline's pure rules: bitrates, the soft clip, device ids, display names, the
// drop-oldest queue, the mixer's catch-up, packet decoding and resampling, the timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "replay/audio/aac_encoder.hpp"
#include "replay/audio/audio_devices.hpp"
#include "replay/audio/capture_drain.hpp"
#include "replay/audio/endpoint_capture.hpp"
#include "replay/audio/mixer.hpp"
#include "replay/audio/sample_queue.hpp"

namespace orvex::replay::audio {
namespace {

TEST(AudioRules, BitrateSettingMapsToTheFourAacBitrates) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 96000},    {112, 96000},  {113, 128000},
                                                           {144, 128000}, {145, 160000}, {176, 160000},
                                                           {177, 192000}, {320, 192000}};
  for (auto [kbps, bps] : cases) EXPECT_EQ(aac_bitrate_for(kbps), bps) << kbps;
}

TEST(AudioRules, SoftClipIsTheIdentityUpToTheKneeThenRisesSmoothlyToFullScale) {
  const std::pair<float, int> cases[] = {{0.5f, 16383},   {0.95f, 31128},  {-0.95f, -31128},
                                         {0.96f, 31452},  {1.0f, 32376},   {1.5f, 32767},
                                         {-3.0f, -32767}, {0.0f, 0}};
  for (auto [x, pcm] : cases) EXPECT_EQ(soft_clip_to_pcm(x), pcm) << x;
  // Louder never comes out quieter, and no step is larger than the identity's.
  int previous = soft_clip_to_pcm(0.0f);
  for (int i = 1; i <= 4000; ++i) {
    const int now = soft_clip_to_pcm(static_cast<float>(i) / 1000.0f);
    EXPECT_GE(now, previous) << i;
    EXPECT_LE(now - previous, 34) << i;
    previous = now;
  }
  EXPECT_EQ(soft_clip_to_pcm(NAN), 0);
}

TEST(AudioRules, GainsAreClampedToZeroToTwo) {
  EXPECT_EQ(gain_for(3.5f), 2.0f);
  EXPECT_EQ(gain_for(-1.0f), 0.0f);
  EXPECT_EQ(gain_for(0.5f), 0.5f);
}

TEST(AudioRules, BlankOrDefaultDeviceIdsSelectTheDefaultEndpoint) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {"  DEFAULT  ", std::nullopt},
      {"Default", std::nullopt},    {" {0.0.1}.{mic} ", "{0.0.1}.{mic}"}, {"defaults", "defaults"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_device_id(in), out) << in.value_or("<none>");
}

TEST(AudioRules, DisplayNamesDropOneExeAndCapitaliseTheFirstLetter) {
  const std::pair<std::string, std::string> cases[] = {
      {"chrome.exe", "Chrome"},           {"obs64.EXE", "Obs64"},   {"game.Exe", "Game.Exe"},
      {"Program.exe.exe", "Program.exe"}, {".exe", ".exe"},         {"exe", "Exe"},
      {"überlauncher.exe", "Überlauncher"}, {"ßtudio.exe", "SStudio"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(display_name_from_exe(in), out) << in;
}

TEST(SampleQueueBound, DropsTheOldestValuesButNeverTheNewBatch) {
  SampleQueue q;
  std::vector<float> first(47000, 1.0f), second(2000, 2.0f);
  q.append(first);
  q.append(second);
  EXPECT_EQ(q.size(), 48000u);
  EXPECT_EQ(q.dropped(), 1000u);
  std::vector<float> mix(48000, 0.0f);
  q.take_into(mix, 1.0f, 500);  // the first 500 frames were dropped
  EXPECT_EQ(mix[45999], 1.0f);
  EXPECT_EQ(mix[46000], 2.0f);

  SampleQueue big;
  big.append(std::vector<float>(50000, 0.5f));
  EXPECT_EQ(big.size(), 50000u);
}

TEST(SampleQueueBound, MutedSourcesAreDrainedWithoutMixing) {
  for (float gain : {0.0f, 0.00005f}) {
    SampleQueue q;
    q.append(std::vector<float>(100, 1.0f));
    std::vector<float> mix(2048, 0.25f);
    EXPECT_EQ(q.take_into(mix, gain, 0), 100u);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(mix[0], 0.25f);
  }
  SampleQueue q;
  q.append(std::vector<float>(10, 0.5f));
  std::vector<float> mix(2048, 0.0f);
  q.take_into(mix, 2.0f, 0);
  EXPECT_EQ(mix[9], 1.0f);
  EXPECT_EQ(mix[10], 0.0f);  // a short queue fills only the start
}

// Frames of value `v` for `frames` stereo frames.
std::vector<float> frames_of(std::size_t frames, float v) { return std::vector<float>(2 * frames, v); }

TEST(SampleQueuePositions, EachFrameIsTakenForTheMomentItWasCaptured) {
  {  // A batch a few milliseconds off the queue's end continues it; further ahead, the gap is silence.
    SampleQueue q;
    q.append(frames_of(100, 1.0f), 0);
    q.append(frames_of(100, 2.0f), 100 + kPositionSlackFrames);
    q.append(frames_of(100, 3.0f), 1000);
    EXPECT_EQ(q.end_position(), 1100);
    std::vector<float> mix(2 * 1100, 0.0f);
    EXPECT_EQ(q.take_into(mix, 1.0f, 0), mix.size());
    EXPECT_EQ(mix[2 * 100], 2.0f);
    EXPECT_EQ(mix[2 * 200], 0.0f);
    EXPECT_EQ(mix[2 * 999 + 1], 0.0f);
    EXPECT_EQ(mix[2 * 1000], 3.0f);
  }
  {  // What lies before the queue's end is dropped, in part or whole.
    SampleQueue q;
    q.append(frames_of(1000, 1.0f), 0);
    q.append(frames_of(1000, 2.0f), 0);
    q.append(frames_of(1000, 3.0f), 500);
    EXPECT_EQ(q.end_position(), 1500);
    std::vector<float> mix(2 * 1500, 0.0f);
    q.take_into(mix, 1.0f, 0);
    EXPECT_EQ(mix[2 * 999], 1.0f);
    EXPECT_EQ(mix[2 * 1000], 3.0f);
  }
  {  // A take drops what was captured before its start and leaves room for what comes after.
    SampleQueue q;
    q.append(frames_of(3000, 1.0f), 0);
    std::vector<float> mix(2 * 1024, 0.0f);
    EXPECT_EQ(q.take_into(mix, 1.0f, 2048), 2u * 952);
    EXPECT_EQ(mix[2 * 951], 1.0f);
    EXPECT_EQ(mix[2 * 952], 0.0f);
    EXPECT_EQ(q.size(), 0u);
    q.append(frames_of(100, 1.0f), 3500);
    std::fill(mix.begin(), mix.end(), 0.0f);
    EXPECT_EQ(q.take_into(mix, 1.0f, 3072), 200u);
    EXPECT_EQ(mix[2 * 427], 0.0f);
    EXPECT_EQ(mix[2 * 428], 1.0f);
    EXPECT_EQ(q.take_into(mix, 1.0f, 8192), 0u);
  }
}

TEST(MixerClock, APeriodWaitsForEverySourceStillDeliveringIt) {
  settings::AudioCaptureConfig config;  // desktop and microphone
  auto queue = [] { return std::make_shared<SampleQueue>(); };
  MixerQueues q{queue(), queue(), queue(), queue()};
  EXPECT_TRUE(period_captured(config, q, 2));  // nothing delivered yet: nothing to wait for
  q.desktop->append(frames_of(3 * 1024, 0.1f), 0);
  q.mic->append(frames_of(3 * 1024 - 1, 0.1f), 0);
  EXPECT_TRUE(period_captured(config, q, 1));
  EXPECT_FALSE(period_captured(config, q, 2));  // the microphone lacks a frame
  config.mic_enabled = false;
  EXPECT_TRUE(period_captured(config, q, 2));
  // A source that stopped delivering long before the period ends is not waited for.
  config.mic_enabled = true;
  EXPECT_FALSE(period_captured(config, q, 5));
  q.desktop->append(frames_of(100 * 1024, 0.1f));
  EXPECT_TRUE(period_captured(config, q, 10));
}

TEST(MixerClock, FarBehindSkipsToThePresentPeriodCloseBehindCatchesUpFrameByFrame) {
  EXPECT_EQ(period_pts_us(3), 64000u);
  EXPECT_EQ(catch_up(33, 1'000'000), 46u);
  EXPECT_EQ(period_pts_us(46), 981333u);
  EXPECT_EQ(catch_up(33, period_pts_us(33) + 200'000), 33u);
}

std::vector<std::uint8_t> pcm16_mono(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto v = static_cast<std::int16_t>(values[i] * 32767);
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

TEST(PacketDecoding, ConvertsFormatsToStereoAndResamplesTo48k) {
  std::vector<float> ramp(441);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  const auto bytes = pcm16_mono(ramp);
  StreamDecoder mono(CaptureFormat{1, 44100, 16, false});
  decode_packet(bytes.data(), 441, mono.format, false, mono.stereo);
  std::vector<float> out;
  mono.resampler.process(mono.stereo, out);
  ASSERT_EQ(out.size(), 960u);
  for (std::size_t i = 0; i < out.size(); i += 2) EXPECT_EQ(out[i], out[i + 1]);

  // Six float channels: only the first two are used.
  std::vector<float> six = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  std::vector<float> stereo;
  decode_packet(reinterpret_cast<const std::uint8_t*>(six.data()), 1, CaptureFormat{6, 48000, 32, true}, false, stereo);
  EXPECT_EQ(stereo, (std::vector<float>{0.1f, 0.2f}));

  // 24-bit packed: nothing, and no read past the packet.
  std::vector<std::uint8_t> packed(6 * 10);
  decode_packet(packed.data(), 10, CaptureFormat{2, 48000, 24, false}, false, stereo);
  EXPECT_TRUE(stereo.empty());

  // A silent packet of 441 frames at 44.1 kHz: 960 zeros.
  StreamDecoder silent(CaptureFormat{2, 44100, 32, true});
  decode_packet(nullptr, 441, silent.format, true, silent.stereo);
  out.clear();
  silent.resampler.process(silent.stereo, out);
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));
}

TEST(PacketDecoding, ResamplingCarriesItsPositionSoLongRunsKeepLengthAndShape) {
  // Ten seconds of a 1 kHz sine at 44.1 kHz in packets of 441 and of odd sizes.
  for (std::uint32_t packet : {441u, 437u}) {
    StereoResampler r(44100);
    std::vector<float> out;
    std::uint64_t n = 0;
    while (n < 441000) {
      const auto frames = std::min<std::uint64_t>(packet, 441000 - n);
      std::vector<float> in;
      for (std::uint64_t i = 0; i < frames; ++i, ++n) {
        const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * n / 44100.0));
        in.push_back(v);
        in.push_back(v);
      }
      r.process(in, out);
    }
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 480000.0, 1.0) << packet;
    // The largest step of a 0.5 sine sampled at 48 kHz is 0.5 * 2pi * 1000 / 48000 = 0.065.
    float worst = 0;
    for (std::size_t i = 2; i < out.size(); i += 2) worst = std::max(worst, std::fabs(out[i] - out[i - 2]));
    EXPECT_LT(worst, 0.075f) << packet;
  }
}

TEST(AudioTimelineGaps, MissingPeriodsAreFilledWithSilentFrames) {
  GopRingBuffer ring(60);
  AudioTimeline timeline(ring);
  auto chunk = [](std::uint64_t index) {
    return AudioChunk{share_bytes({1, 2, 3}), period_pts_us(index), kAacFrameSamples};
  };
  for (std::uint64_t i : {0, 1, 2, 5, 6}) timeline.push(chunk(i));
  const auto audio = ring.snapshot_ring().audio;
  ASSERT_EQ(audio.size(), 7u);
  for (std::uint64_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].pts_us, period_pts_us(i)) << i;
  EXPECT_EQ(audio[3].data, silent_aac_frame());
  EXPECT_EQ(timeline.silent_frames_inserted(), 2u);
}

}  // namespace
}  // namespace orvex::replay::audio
