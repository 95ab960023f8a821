// Side by side: the audio mixer's whole period (take a period from three sources, scale,
// sum, soft-clip, encode AAC through the encoder transform, push into the ring) and a plain
// libavcodec AAC encode of the same stereo PCM, which is what a program without our mixer
// would run. Both at 48 kHz stereo, 192 kbit/s, libavcodec's fast coefficient search, timed in the thread's processor time, best
// of three runs. Prints processor time per second of audio, the share of one core that
// is, and the ratio (libavcodec / ours; near 1 means the mixer adds little). Single-threaded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string_view>
#include <vector>

#include "replay/audio/mixer.hpp"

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

// Processor milliseconds for `periods` periods of the mixer with three sources on.
double time_mixer(std::uint64_t periods) {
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
  const auto a = sine_period(0, 440, 0.3f), b = sine_period(0, 1000, 0.3f), c = sine_period(0, 220, 0.3f);
  const double start = thread_ms();
  for (std::uint64_t k = 0; k < periods; ++k) {
    q.discord->append(a), q.game->append(b), q.mic->append(c);
    mixer.run_period(config, q, k);
  }
  return thread_ms() - start;
}

// Processor milliseconds for `periods` frames through libavcodec's AAC encoder alone.
double time_libavcodec(std::uint64_t periods) {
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
  const auto pcm = sine_period(0, 440, 0.9f);
  const double start = thread_ms();
  for (std::uint64_t k = 0; k < periods; ++k) {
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

template <class F>
double best_of_three(F run) {
  double best = run();
  for (int i = 0; i < 2; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  double seconds = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  const auto periods = static_cast<std::uint64_t>(seconds * 48000 / kAacFrameSamples);
  const double ours = best_of_three([&] { return time_mixer(periods); });
  const double theirs = best_of_three([&] { return time_libavcodec(periods); });
  const double audio_s = static_cast<double>(periods) * kAacFrameSamples / 48000;
  fmt::print("audio mixer + AAC, 48 kHz stereo, 3 sources, 192 kbit/s, {:.1f} s of audio\n", audio_s);
  fmt::print("  ours (mix, clip, encode, ring): {:7.2f} ms per s of audio = {:5.2f} % of one core\n", ours / audio_s,
             ours / audio_s / 10);
  fmt::print("  libavcodec AAC encode alone:    {:7.2f} ms per s of audio = {:5.2f} % of one core\n", theirs / audio_s,
             theirs / audio_s / 10);
  fmt::print("  ratio libavcodec / ours: {:.2f}\n", theirs / ours);
  return 0;
}
