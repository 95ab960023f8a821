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

// Rounds to the nearest period because stamps are whole microseconds: 21 333 us times 48 000 is 1
// 023 984 000, which plain division would turn into period 0. The added half divisor brings it to
// 1.
std::uint64_t index_of_pts(std::uint64_t pts_us) { return (pts_us * 48'000 + 512'000'000) / 1'024'000'000; }

// The sources a period mixes, in the mixing order: desktop, or Discord then game; then the
// microphone.
template <class Each>
void for_each_mixed(const settings::AudioCaptureConfig& c, const MixerQueues& q, Each each) {
  // Desktop excludes Discord and game here just as `active` does for their source threads. The
  // endpoint's loopback already carries what applications play on it, so adding their own streams
  // would sound them twice.
  if (c.desktop_enabled) {
    each(*q.desktop, c.desktop_volume);
  } else {
    if (c.discord_enabled) each(*q.discord, c.discord_volume);
    if (c.game_enabled) each(*q.game, c.game_volume);
  }
  if (c.mic_enabled) each(*q.mic, c.mic_volume);
}

std::int64_t first_frame_of(std::uint64_t frame_index) {
  return static_cast<std::int64_t>(frame_index * kAacFrameSamples);
}

bool any_source(const settings::AudioCaptureConfig& c) {
  return c.desktop_enabled || c.mic_enabled || c.discord_enabled || c.game_enabled;
}

}  // namespace

std::int16_t soft_clip_to_pcm(float x) {
  const float a = std::fabs(x);
  // tanh has slope 1 at zero, so the curve leaves the straight part without a kink. For x = 1.0 it
  // gives 0.95 + 0.05 * tanh(1) = 0.988, which becomes 32376 in PCM.
  float y = a <= kKnee ? a : kKnee + kHeadroom * std::tanh((a - kKnee) / kHeadroom);
  // NaN fails the comparison above and passes through tanh; it has to become 0 here, since
  // converting NaN to an integer is undefined.
  if (!(y == y)) y = 0;  // NaN
  y = std::min(y, 1.0f);
  const float s = std::copysign(y, x) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

float gain_for(float volume) { return std::min(std::max(volume, 0.0f), 2.0f); }

// With `frame_index` 0 and 300 000 us elapsed the limit of 250 000 is passed, and the division
// gives period 14; at exactly 250 000 nothing is skipped. The mixer thread first subtracts its
// normal mixing delay of about 121 ms, so a period is given up only some 371 ms after its start.
std::uint64_t catch_up(std::uint64_t frame_index, std::uint64_t elapsed_us) {
  if (elapsed_us > period_pts_us(frame_index) + kLateLimitUs) return elapsed_us * 48'000 / 1'024'000'000;
  return frame_index;
}

bool period_captured(const settings::AudioCaptureConfig& config, const MixerQueues& queues, std::uint64_t frame_index) {
  const std::int64_t end = first_frame_of(frame_index + 1);
  // The wait expressed in frames: 4800. Period 9 ends at frame 10 240, so a queue ending at 5440
  // is still waited for, while one ending at 5439 counts as idle and cannot hold up the others. A
  // queue that has had no batch yet is not waited for either.
  const auto idle = static_cast<std::int64_t>(kCaptureWaitUs * 48'000 / 1'000'000);
  bool captured = true;
  for_each_mixed(config, queues, [&](const SampleQueue& queue, float) {
    const auto queued_to = queue.end_position();
    captured = captured && (!queued_to || *queued_to >= end || *queued_to + idle < end);
  });
  return captured;
}

void AudioTimeline::push(AudioChunk chunk) {
  const std::uint64_t index = index_of_pts(chunk.pts_us);
  if (next_index_ && index < *next_index_) return;
  // If period 5 is next and the chunk belongs to 8, silent frames go in for 5, 6 and 7 first. The
  // first chunk sets the start of the timeline, so nothing is inserted before it.
  if (next_index_)
    for (std::uint64_t missing = *next_index_; missing < index; ++missing, ++silent_inserted_)
      ring_.push_audio_chunk(AudioChunk{silent_aac_frame(), period_pts_us(missing), kAacFrameSamples});
  next_index_ = index + 1;
  ring_.push_audio_chunk(std::move(chunk));
}

Mixer::Mixer(GopRingBuffer& ring, AacEncoder encoder) : encoder_(std::move(encoder)), timeline_(ring) {
  pending_.reserve(4);
}

void Mixer::mix(const settings::AudioCaptureConfig& c, const MixerQueues& q, std::uint64_t frame_index) {
  // `take_into` adds to what is there, so the previous period must be wiped first.
  mix_.fill(0.0f);
  const std::int64_t start = first_frame_of(frame_index);
  for_each_mixed(c, q, [&](SampleQueue& queue, float volume) { queue.take_into(mix_, gain_for(volume), start); });
}

void Mixer::run_period(const settings::AudioCaptureConfig& config, const MixerQueues& queues,
                       std::uint64_t frame_index) {
  if (const auto wanted = aac_bitrate_for(config.bitrate_kbps); wanted != encoder_.bitrate()) {
    // A failed replacement keeps the old encoder; the next period tries again.
    if (auto replacement = AacEncoder::create(wanted)) encoder_ = std::move(*replacement);
  }
  if (any_source(config)) {
    mix(config, queues, frame_index);
  } else {
    // Nothing takes from the queues in this branch, so they are emptied here. The silent mix is
    // still encoded, which keeps the timeline advancing.
    for (const auto* q : {&queues.desktop, &queues.mic, &queues.discord, &queues.game}) (*q)->clear();
    mix_.fill(0.0f);
  }
  std::ranges::transform(mix_, pcm_.begin(), soft_clip_to_pcm);
  pending_.clear();
  // A failed encode pushes nothing for this period; `AudioTimeline::push` fills the hole when a
  // later chunk arrives.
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
    // The inner block destroys the mixer, and the encoder it took over, before Media Foundation is
    // shut down below.
    Mixer mixer(*ctx.ring, std::move(*encoder));
    std::uint64_t frame_index = 0;
    // The latest a period is mixed: one period (its own length) and the wait for its sources.
    const std::uint64_t mixing_delay = period_pts_us(1) + kCaptureWaitUs;
    while (!ctx.stop->is_set()) {
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - ctx.epoch).count();
      const std::uint64_t elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0));
      const std::uint64_t ends = period_pts_us(frame_index + 1);
      if (elapsed < ends) {
        ctx.stop->sleep_for(std::chrono::microseconds(std::clamp<std::uint64_t>(ends - elapsed, 1'000, 15'000)));
        continue;
      }
      // One copy serves both the wait and the mix, so a settings change in between cannot make
      // them disagree on the sources.
      const auto config = ctx.config->get();
      if (elapsed < ends + kCaptureWaitUs && !period_captured(config, ctx.queues, frame_index)) {
        ctx.stop->sleep_for(2ms);
        continue;
      }
      // Lateness counts from the latest moment the period was due.
      frame_index = catch_up(frame_index, elapsed - std::min(elapsed, mixing_delay));
      mixer.run_period(config, ctx.queues, frame_index);
      ++frame_index;
    }
  }
  platform::mf::mf_shutdown();
}

}  // namespace orvex::replay::audio
