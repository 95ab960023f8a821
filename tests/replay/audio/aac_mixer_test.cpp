// The mixer and the AAC encoder over the virtual desktop's endpoints, period by period on a
// manual clock, with ffprobe and ffmpeg judging the encoded stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/system_error.hpp"
#include "replay/audio/aac_encoder.hpp"
#include "replay/audio/endpoint_capture.hpp"
#include "replay/audio/mixer.hpp"
#include "replay/audio/audio_support.hpp"

namespace orvex::replay::audio {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::endpoint_json;
using test::sine;
using namespace std::chrono_literals;

MixerQueues fresh_queues() {
  return {std::make_shared<SampleQueue>(), std::make_shared<SampleQueue>(), std::make_shared<SampleQueue>(),
          std::make_shared<SampleQueue>()};
}

settings::AudioCaptureConfig desktop_only(float volume = 1.0f) {
  settings::AudioCaptureConfig c;
  c.mic_enabled = false;
  c.desktop_volume = volume;
  return c;
}

struct Recording {
  std::vector<AudioChunk> chunks;
  std::uint64_t frames_captured = 0;  // stereo frames the desktop stream delivered
  double captured_s = 0;              // how long the stream ran
  int largest_pcm_step = 0;           // between neighbouring left samples of the mix
};

class AacMixer : public test::AudioDesktop {
 protected:
  // Captures the desktop endpoint and mixes for `seconds`, one period at a time.
  Recording record(const settings::AudioCaptureConfig& config, double seconds) {
    Recording out;
    GopRingBuffer ring(600);
    auto encoder = AacEncoder::create(aac_bitrate_for(config.bitrate_kbps));
    EXPECT_TRUE(encoder) << encoder.error();
    if (!encoder) return out;
    Mixer mixer(ring, std::move(*encoder));
    auto queues = fresh_queues();
    const auto epoch = clock_.now();
    auto stream = open_endpoint_stream(true, config.desktop_device_id);
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) return out;
    // The device runs 30 ms ahead of the mixer, as a polled stream does, so no period runs dry.
    clock_.advance(30ms);
    EXPECT_TRUE(drain_capture_packets(*stream->capture, *stream->decoder, *queues.desktop, epoch));
    out.frames_captured = queues.desktop->size() / 2;
    out.captured_s = 0.030;
    int previous = 0;
    for (std::uint64_t k = 0; period_pts_us(k) < seconds * 1e6; ++k) {
      clock_.advance(std::chrono::microseconds(period_pts_us(k + 1) - period_pts_us(k)));
      const auto before = queues.desktop->size();
      EXPECT_TRUE(drain_capture_packets(*stream->capture, *stream->decoder, *queues.desktop, epoch));
      out.frames_captured += (queues.desktop->size() - before) / 2;
      out.captured_s += static_cast<double>(period_pts_us(k + 1) - period_pts_us(k)) / 1e6;
      mixer.run_period(config, queues, k);
      for (std::size_t i = 0; i < kPeriodValues; i += 2) {
        if (k > 0 || i > 0) out.largest_pcm_step = std::max(out.largest_pcm_step, std::abs(mixer.last_pcm()[i] - previous));
        previous = mixer.last_pcm()[i];
      }
    }
    out.chunks = ring.snapshot_ring().audio;
    return out;
  }

  fs::path file(const std::string& name) {
    const auto dir = fs::temp_directory_path() / ("orvex-aac-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("orvex-aac-" + std::to_string(::getpid())), ec);
    AudioDesktop::TearDown();
  }
};

TEST_F(AacMixer, ASineOnTheDesktopEncodesToAacLcAtItsLevelAndTheVolumeScalesIt) {
  use_desktop({{"audio_endpoints", {endpoint_json("speakers", "render", {{"rate", 48000}, {"channels", 2}}, sine(1000, 0.5))}}});
  // A 0.5 sine's mean power is 0.125: -9.03 dB; half the volume is 6.02 dB lower.
  const std::pair<float, double> cases[] = {{1.0f, -9.03}, {0.5f, -15.05}};
  for (auto [volume, expected_db] : cases) {
    const auto result = record(desktop_only(volume), 10.0);
    ASSERT_FALSE(result.chunks.empty());
    const auto path = file("desktop.aac");
    test::write_adts(path, result.chunks);
    const auto streams = test::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "aac");
    EXPECT_EQ(streams[0]["profile"], "LC");
    EXPECT_EQ(streams[0]["sample_rate"], "48000");
    EXPECT_EQ(streams[0]["channels"], 2);
    EXPECT_NEAR(test::mean_volume_db(path), expected_db, 0.5) << volume;
  }
}

TEST_F(AacMixer, AMono44kEndpointKeepsItsDurationAndHasNoClicksAtPacketBorders) {
  use_desktop({{"audio_endpoints",
                {endpoint_json("usb", "render", {{"rate", 44100}, {"channels", 1}, {"bits", 16}}, sine(1000, 0.5))}}});
  const auto result = record(desktop_only(), 10.0);
  // Resampled to 48 kHz, the stream keeps its length to within a frame or two.
  EXPECT_NEAR(static_cast<double>(result.frames_captured), result.captured_s * 48000, 3.0);
  const auto path = file("usb.aac");
  test::write_adts(path, result.chunks);
  const auto streams = test::ffprobe_streams(path);
  ASSERT_EQ(streams.size(), 1u);
  const double encoded_s = std::stod(streams[0]["nb_read_packets"].get<std::string>()) * 1024 / 48000;
  // All the periods of the ten seconds but the one the encoder holds and its priming frame,
  // which lies before the epoch.
  EXPECT_NEAR(encoded_s, 10.0 - 2 * 1024.0 / 48000, 0.021);
  // A 0.5 sine at 1 kHz moves at most 0.5 * 2pi * 1000 / 48000 of full scale per sample:
  // 2145 in 16-bit units; a dropped or repeated stretch at a border would jump further.
  EXPECT_LT(result.largest_pcm_step, 2300);
  EXPECT_NEAR(test::mean_volume_db(path), -9.03, 0.5);
}

TEST_F(AacMixer, TheEncoderAcceptsOnlyItsFourBitratesAndNamesTheFailingStep) {
  for (std::uint32_t bps : {96000u, 128000u, 160000u, 192000u}) EXPECT_TRUE(AacEncoder::create(bps)) << bps;
  const auto refused = AacEncoder::create(120000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "AAC SetOutputType: " + platform::system_error_text(platform::hresult(0xC00D36B4)));

  const auto code = platform::E_FAIL;
  const std::pair<const char*, std::string> cases[] = {
      {"CoCreateInstance(AACMFTEncoder)", "CoCreateInstance AAC MFT: "},
      {"MFCreateMediaType", "MFCreateMediaType out: "},
      {"IMFTransform::SetOutputType", "AAC SetOutputType: "},
      {"IMFTransform::SetInputType", "AAC SetInputType: "},
      {"IMFTransform::GetOutputStreamInfo", "GetOutputStreamInfo: "},
      {"IMFAttributes::SetUINT32", ""},
  };
  for (const auto& [call, prefix] : cases) {
    platform::sim::inject_failure(call, code);
    const auto failed = AacEncoder::create(192000);
    ASSERT_FALSE(failed) << call;
    EXPECT_EQ(failed.error(), prefix + platform::system_error_text(code)) << call;
    platform::sim::clear_failures();
  }
}

// libavcodec, and the codec libraries it pulls in, load when the first encoder is made, not
// with the process: ldd lists what a start of this test program loads, the process's own map
// what it holds after an encoder was made.
TEST(AacEncoderLoading, LibavcodecLoadsWithTheFirstEncoderNotWithTheProcess) {
  const auto started = test::run_command({"ldd", fs::read_symlink("/proc/self/exe").string()});
  ASSERT_TRUE(started && started->ok());
  EXPECT_EQ(started->out.find("libavcodec"), std::string::npos) << started->out;
  ASSERT_TRUE(AacEncoder::create(192000));
  std::ifstream maps("/proc/self/maps");
  const std::string held{std::istreambuf_iterator<char>(maps), {}};
  EXPECT_NE(held.find("libavcodec"), std::string::npos);
}

// Runs periods `indices` of silence and gives the ring's audio.
std::vector<AudioChunk> periods(Mixer& mixer, GopRingBuffer& ring, std::initializer_list<std::uint64_t> indices,
                                const settings::AudioCaptureConfig& config, std::uint64_t fail_at = ~0ull) {
  auto queues = fresh_queues();
  for (auto k : indices) {
    if (k == fail_at) platform::sim::inject_failure("IMFTransform::ProcessInput", platform::E_FAIL);
    mixer.run_period(config, queues, k);
  }
  return ring.snapshot_ring().audio;
}

void expect_continuous(const std::vector<AudioChunk>& audio, std::size_t count) {
  ASSERT_EQ(audio.size(), count);
  for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].pts_us, period_pts_us(i)) << i;
}

TEST_F(AacMixer, TheAudioTimelineHasNoHolesAfterErrorsSkipsOrSilence) {
  {  // An encode error at period 5: its place is filled with a silent frame.
    GopRingBuffer ring(600);
    Mixer mixer(ring, *AacEncoder::create(192000));
    const auto audio = periods(mixer, ring, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, desktop_only(), 5);
    // The encoder holds its last frame and its first out, the priming frame, lies before
    // the epoch.
    expect_continuous(audio, 8);
    EXPECT_EQ(mixer.silent_frames_inserted(), 1u);
  }
  {  // Periods 4 to 19 skipped after a stall.
    GopRingBuffer ring(600);
    Mixer mixer(ring, *AacEncoder::create(192000));
    expect_continuous(periods(mixer, ring, {0, 1, 2, 3, 20, 21, 22}, desktop_only()), 21);
  }
  {  // Every source off: silence is still encoded, and the queues are emptied.
    GopRingBuffer ring(600);
    Mixer mixer(ring, *AacEncoder::create(192000));
    settings::AudioCaptureConfig off;
    off.desktop_enabled = off.mic_enabled = false;
    auto queues = fresh_queues();
    queues.discord->append(std::vector<float>(100, 0.5f));
    for (std::uint64_t k = 0; k < 5; ++k) mixer.run_period(off, queues, k);
    EXPECT_EQ(queues.discord->size(), 0u);
    expect_continuous(ring.snapshot_ring().audio, 3);
    EXPECT_EQ(mixer.silent_frames_inserted(), 0u);
  }
}

// Where a click captured at frame `at` of the timeline is heard once the ring's chunks are
// decoded: each chunk stands at its stamp, so the decoded stream's frame i lies at the stamp
// of the chunk it came from plus i mod 1024.
std::optional<std::int64_t> heard_at_frame(const std::vector<AudioChunk>& chunks, const fs::path& path) {
  test::write_adts(path, chunks);
  auto raw = test::run_command({"ffmpeg", "-v", "error", "-i", path.string(), "-ac", "1", "-f", "f32le", "-"});
  EXPECT_TRUE(raw && raw->ok());
  if (!raw) return std::nullopt;
  std::vector<float> samples(raw->out.size() / sizeof(float));
  std::memcpy(samples.data(), raw->out.data(), samples.size() * sizeof(float));
  for (std::size_t i = 0; i < samples.size() && i / kAacFrameSamples < chunks.size(); ++i)
    if (std::fabs(samples[i]) > 0.25f)
      return static_cast<std::int64_t>(chunks[i / kAacFrameSamples].pts_us * 48'000 / 1'000'000 + i % kAacFrameSamples);
  return std::nullopt;
}

TEST_F(AacMixer, AClickIsMixedAndStampedAtTheMomentItWasCapturedHoweverLongItWaited) {
  constexpr std::int64_t kClickAt = 10 * 1024 + 300;
  // Half a second of sound captured from the epoch on: its first quarter second is queued
  // while the mixer is stalled and skips to period 5 (a backlog of five periods); the rest
  // comes later, with a repeat of the 50 ms already queued before it.
  std::vector<float> sound(2 * 24'000, 0.0f);
  std::fill_n(sound.begin() + 2 * kClickAt, 2 * 48, 0.8f);
  GopRingBuffer ring(600);
  Mixer mixer(ring, *AacEncoder::create(192000));
  auto queues = fresh_queues();
  queues.desktop->append(std::span(sound).first(2 * 12'000), 0);
  for (std::uint64_t k = 5; k < 22; ++k) {
    if (k == 10) queues.desktop->append(std::span(sound).subspan(2 * 9'600), 9'600);
    mixer.run_period(desktop_only(), queues, k);
  }
  const auto heard = heard_at_frame(ring.snapshot_ring().audio, file("click.aac"));
  ASSERT_TRUE(heard);
  // The codec smears an onset over a few samples, never a period.
  EXPECT_NEAR(static_cast<double>(*heard), static_cast<double>(kClickAt), 64.0);
}

TEST_F(AacMixer, DesktopCaptureExcludesDiscordAndGameAndTheMicrophoneIsAddedLast) {
  GopRingBuffer ring(600);
  Mixer mixer(ring, *AacEncoder::create(192000));
  settings::AudioCaptureConfig all;
  all.discord_enabled = all.game_enabled = true;
  all.mic_volume = 3.5f;  // mixed with gain 2
  // Two periods' worth from each source but the microphone.
  auto fill = [](const SharedSampleQueue& q, float v) { q->append(std::vector<float>(2 * kPeriodValues, v)); };
  auto queues = fresh_queues();
  fill(queues.desktop, 0.1f), fill(queues.discord, 0.2f), fill(queues.game, 0.3f);
  queues.mic->append(std::vector<float>(kPeriodValues, 0.05f));
  mixer.run_period(all, queues, 0);
  EXPECT_EQ(mixer.last_pcm()[0], soft_clip_to_pcm(0.1f + 0.05f * 2));
  EXPECT_EQ(queues.discord->size(), 2 * kPeriodValues);  // not drained while desktop capture is on

  all.desktop_enabled = false;
  mixer.run_period(all, queues, 1);
  EXPECT_EQ(mixer.last_pcm()[0], soft_clip_to_pcm(0.2f + 0.3f));
}

TEST_F(AacMixer, ABitrateChangeReplacesTheEncoderAndAFailedReplacementIsRetried) {
  GopRingBuffer ring(600);
  Mixer mixer(ring, *AacEncoder::create(128000));
  auto config = desktop_only();
  config.bitrate_kbps = 192;
  platform::sim::inject_failure("CoCreateInstance(AACMFTEncoder)", platform::E_FAIL);
  periods(mixer, ring, {0}, config);
  EXPECT_EQ(mixer.bitrate(), 128000u);
  periods(mixer, ring, {1}, config);
  EXPECT_EQ(mixer.bitrate(), 192000u);
}

}  // namespace
}  // namespace orvex::replay::audio
