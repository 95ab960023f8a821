// The mixer thread and its per-period work. Everything here runs on "audio-mixer-aac";
// it takes one lock at a time: the settings' read lock, each queue's, the ring's.
#include "replay/audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::replay::audio {
namespace {

using namespace std::chrono_literals;
constexpr float kKnee = 0.95f;
constexpr float kHeadroom = 1.0f - kKnee;
constexpr std::uint64_t kLateLimitUs = 250'000;

std::uint64_t index_of_pts(std::uint64_t pts_us) { return (pts_us * 48'000 + 512'000'000) / 1'024'000'000; }

bool any_source(const settings::AudioCaptureConfig& c) {
  return c.desktop_enabled || c.mic_enabled || c.discord_enabled || c.game_enabled;
}

}  // namespace

std::int16_t soft_clip_to_pcm(float x) {
  const float a = std::fabs(x);
  float y = a <= kKnee ? a : kKnee + kHeadroom * std::tanh((a - kKnee) / kHeadroom);
  if (!(y == y)) y = 0;  // NaN
  y = std::min(y, 1.0f);
  const float s = std::copysign(y, x) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

float gain_for(float volume) { return std::min(std::max(volume, 0.0f), 2.0f); }

std::uint64_t catch_up(std::uint64_t frame_index, std::uint64_t elapsed_us) {
  if (elapsed_us > period_pts_us(frame_index) + kLateLimitUs) return elapsed_us * 48'000 / 1'024'000'000;
  return frame_index;
}

void AudioTimeline::push(AudioChunk chunk) {
  const std::uint64_t index = index_of_pts(chunk.pts_us);
  if (next_index_)
    for (std::uint64_t missing = *next_index_; missing < index; ++missing, ++silent_inserted_)
      ring_.push_audio_chunk(AudioChunk{silent_aac_frame(), period_pts_us(missing), kAacFrameSamples});
  next_index_ = std::max(next_index_.value_or(0), index + 1);
  ring_.push_audio_chunk(std::move(chunk));
}

Mixer::Mixer(GopRingBuffer& ring, AacEncoder encoder) : encoder_(std::move(encoder)), timeline_(ring) {
  pending_.reserve(4);
}

void Mixer::mix(const settings::AudioCaptureConfig& c, const MixerQueues& q) {
  mix_.fill(0.0f);
  if (c.desktop_enabled) {
    q.desktop->take_into(mix_, gain_for(c.desktop_volume));
  } else {
    if (c.discord_enabled) q.discord->take_into(mix_, gain_for(c.discord_volume));
    if (c.game_enabled) q.game->take_into(mix_, gain_for(c.game_volume));
  }
  if (c.mic_enabled) q.mic->take_into(mix_, gain_for(c.mic_volume));
}

void Mixer::run_period(const settings::AudioCaptureConfig& config, const MixerQueues& queues,
                       std::uint64_t frame_index) {
  if (const auto wanted = aac_bitrate_for(config.bitrate_kbps); wanted != encoder_.bitrate()) {
    // A failed replacement keeps the old encoder; the next period tries again.
    if (auto replacement = AacEncoder::create(wanted)) encoder_ = std::move(*replacement);
  }
  if (any_source(config)) {
    mix(config, queues);
  } else {
    for (const auto* q : {&queues.desktop, &queues.mic, &queues.discord, &queues.game}) (*q)->clear();
    mix_.fill(0.0f);
  }
  std::ranges::transform(mix_, pcm_.begin(), soft_clip_to_pcm);
  pending_.clear();
  if (auto encoded = encoder_.encode(pcm_, period_pts_us(frame_index), pending_); !encoded) {
    log::debug(log::target::audio_capture, "AAC encode error: {}", encoded.error());
    return;
  }
  for (auto& chunk : pending_) timeline_.push(std::move(chunk));
}

void run_audio_mixer(MixerContext ctx) {
  const runtime::Clock& clock = ctx.clock != nullptr ? *ctx.clock : runtime::system_clock();
  if (auto hr = platform::mf::mf_startup(); platform::failed(hr)) {
    log::warn(log::target::audio_capture, "MFStartup for AAC audio failed: {}", platform::system_error_text(hr));
    return;
  }
  auto encoder = AacEncoder::create(aac_bitrate_for(ctx.config->get().bitrate_kbps));
  if (!encoder) {
    log::warn(log::target::audio_capture, "AAC encoder init failed (continuing video-only): {}", encoder.error());
    platform::mf::mf_shutdown();
    return;
  }
  {
    Mixer mixer(*ctx.ring, std::move(*encoder));
    std::uint64_t frame_index = 0;
    while (!ctx.stop->is_set()) {
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - ctx.epoch).count();
      const std::uint64_t elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0));
      const std::uint64_t due = period_pts_us(frame_index);
      if (elapsed < due) {
        ctx.stop->sleep_for(std::chrono::microseconds(std::clamp<std::uint64_t>(due - elapsed, 1'000, 15'000)));
        continue;
      }
      frame_index = catch_up(frame_index, elapsed);
      mixer.run_period(ctx.config->get(), ctx.queues, frame_index);
      ++frame_index;
    }
  }
  platform::mf::mf_shutdown();
}

}  // namespace orvex::replay::audio
