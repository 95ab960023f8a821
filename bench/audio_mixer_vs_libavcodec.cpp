// Side by side: the audio mixer's whole period (take a period from three sources, scale,
// sum, soft-clip, encode AAC through the encoder transform, push into the ring) and a plain
// libavcodec AAC encode of the same mixed signal (the three sources summed, as the mixer
// sums them), which is what a program without our mixer would run. Both at 48 kHz stereo,
// 192 kbit/s, libavcodec's fast coefficient search, timed in the thread's processor time;
// the sides alternate for five rounds (the order rotating), and each one's minimum and
// median are printed with their ratios (libavcodec / ours; near 1 means the mixer adds
// little). The three sources are 440, 1000 and 220 Hz tones at 0.3 each, continuous over
// the whole run and made before the timing. Single-threaded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string_view>
#include <vector>

#include "replay/audio/mixer.hpp"
#include "side_by_side.hpp"

namespace {

using namespace orvex::replay;
using namespace orvex::replay::audio;

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::vector<float> sine_period(std::uint64_t k, double frequency, float level) {
  std::vector<float> v(kPeriodValues);
  for (std::size_t i = 0; i < kAacFrameSamples; ++i) {
    const double t = static_cast<double>(k * kAacFrameSamples + i) / 48000.0;
    v[2 * i] = v[2 * i + 1] = level * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * t));
  }
  return v;
}

// The three sources, period by period, and their sum: the signal both sides encode.
struct Signal {
  std::vector<std::vector<float>> discord, game, mic, mixed;
};

Signal make_signal(std::uint64_t periods) {
  Signal s;
  for (std::uint64_t k = 0; k < periods; ++k) {
    s.discord.push_back(sine_period(k, 440, 0.3f));
    s.game.push_back(sine_period(k, 1000, 0.3f));
    s.mic.push_back(sine_period(k, 220, 0.3f));
    std::vector<float> sum(kPeriodValues);
    for (std::size_t i = 0; i < kPeriodValues; ++i) sum[i] = s.discord[k][i] + s.game[k][i] + s.mic[k][i];
    s.mixed.push_back(std::move(sum));
  }
  return s;
}

// Processor milliseconds for the signal's periods through the mixer with three sources on.
double time_mixer(const Signal& signal) {
  GopRingBuffer ring(600);
  auto encoder = AacEncoder::create(192000);
  if (!encoder) {
    fmt::print(stderr, "AAC encoder: {}\n", encoder.error());
    std::exit(1);
  }
  Mixer mixer(ring, std::move(*encoder));
  MixerQueues q{std::make_shared<SampleQueue>(), std::make_shared<SampleQueue>(), std::make_shared<SampleQueue>(),
                std::make_shared<SampleQueue>()};
  orvex::settings::AudioCaptureConfig config;
  config.desktop_enabled = false;
  config.discord_enabled = config.game_enabled = config.mic_enabled = true;
  const double start = thread_ms();
  for (std::uint64_t k = 0; k < signal.mixed.size(); ++k) {
    q.discord->append(signal.discord[k]), q.game->append(signal.game[k]), q.mic->append(signal.mic[k]);
    mixer.run_period(config, q, k);
  }
  return thread_ms() - start;
}

// Processor milliseconds for the mixed signal through libavcodec's AAC encoder alone.
double time_libavcodec(const Signal& signal) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = 48000;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->bit_rate = 192000;
  // The same coefficient search as the transform's.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", "fast", 0);
  if (avcodec_open2(ctx, codec, &options) < 0) std::exit(1);
  av_dict_free(&options);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = kAacFrameSamples;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  const double start = thread_ms();
  for (std::uint64_t k = 0; k < signal.mixed.size(); ++k) {
    const auto& pcm = signal.mixed[k];
    av_frame_make_writable(frame);
    for (int ch = 0; ch < 2; ++ch) {
      auto* plane = reinterpret_cast<float*>(frame->data[ch]);
      for (std::size_t i = 0; i < kAacFrameSamples; ++i) plane[i] = pcm[2 * i + ch];
    }
    frame->pts = static_cast<std::int64_t>(k * kAacFrameSamples);
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
  }
  const double ms = thread_ms() - start;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  double seconds = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  const auto periods = static_cast<std::uint64_t>(seconds * 48000 / kAacFrameSamples);
  const Signal signal = make_signal(periods);
  std::vector<orvex::bench::Side> sides = {{"ours (mix, clip, encode, ring):", [&] { return time_mixer(signal); }},
                                           {"libavcodec AAC encode alone:", [&] { return time_libavcodec(signal); }}};
  orvex::bench::race(sides, 5);
  const double audio_s = static_cast<double>(periods) * kAacFrameSamples / 48000;
  fmt::print("audio mixer + AAC against libavcodec {} AAC (aac_coder fast) on the same mixed signal: 48 kHz stereo, "
             "3 tones at 0.3, 192 kbit/s, {:.1f} s of audio, 5 alternating rounds, thread processor time\n",
             LIBAVCODEC_IDENT, audio_s);
  for (const auto& side : sides)
    fmt::print("  {:<32} min {:7.2f} ms, median {:7.2f} ms per s of audio (median {:5.2f} % of one core)\n", side.name,
               side.min() / audio_s, side.median() / audio_s, side.median() / audio_s / 10);
  fmt::print("  ratio libavcodec / ours: median {:.2f}, min {:.2f}\n", sides[1].median() / sides[0].median(),
             sides[1].min() / sides[0].min());
  return 0;
}
