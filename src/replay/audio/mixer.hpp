#pragma once
// The fifth audio thread, "audio-mixer-aac": once per 1024-frame period since the engine's
// epoch, it takes from each enabled source's queue the frames captured in that period,
// scales them by the source's volume, sums, soft-clips to 16-bit PCM, encodes AAC and
// pushes the chunks into the ring. A period is mixed once it has been captured: its end
// has passed and every source still delivering has queued past it, or the sources have had
// `kCaptureWaitUs` more to do so. Each chunk is stamped with the period it holds, so sound
// meets its picture whatever the queues and threads were late by. The audio timeline has no
// holes: a period without sources is encoded as silence, and periods that never produced a
// frame (skipped when far behind, or lost to an encode error) go into the ring as silent
// AAC frames, so every clip's audio stays aligned with its video.
//
// `Mixer` is the per-period work, used by the mixer thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "replay/audio/aac_encoder.hpp"
#include "replay/audio/source_context.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"
#include "runtime/clock.hpp"

namespace orvex::replay::audio {

// The four sources' queues, in the mixing order's table order.
struct MixerQueues {
  SharedSampleQueue desktop, mic, discord, game;
};

// One mixed value to PCM: the identity up to 0.95 in magnitude, then a smooth knee that
// rises toward full scale without reaching past it; scaled by 32767, truncated.
std::int16_t soft_clip_to_pcm(float x);

// A volume setting as a gain: clamped to [0, 2].
float gain_for(float volume);

// How long after a period's end the mixer waits at most for its sources to deliver it; a
// source whose audio ends further back than this is not waited for.
inline constexpr std::uint64_t kCaptureWaitUs = 100'000;

// The period the clock is in: `frame_index`, or when more than 250 ms late, the period
// `elapsed_us` falls in (the periods in between are skipped).
std::uint64_t catch_up(std::uint64_t frame_index, std::uint64_t elapsed_us);

// True when every source `config` mixes has queued all of period `frame_index`, or has
// not delivered for longer than `kCaptureWaitUs` before its end.
bool period_captured(const settings::AudioCaptureConfig& config, const MixerQueues& queues, std::uint64_t frame_index);

// Pushes chunks into the ring with no hole in the timeline and no overlap: a chunk that
// starts one period or more after the last one ends is preceded by silent frames for the
// gap, and one for a period already pushed is left out.
class AudioTimeline {
 public:
  explicit AudioTimeline(GopRingBuffer& ring) : ring_(ring) {}
  void push(AudioChunk chunk);
  std::uint64_t silent_frames_inserted() const { return silent_inserted_; }

 private:
  GopRingBuffer& ring_;
  std::optional<std::uint64_t> next_index_;
  std::uint64_t silent_inserted_ = 0;
};

class Mixer {
 public:
  Mixer(GopRingBuffer& ring, AacEncoder encoder);
  // Mixes, encodes and pushes period `frame_index` with the settings `config`.
  void run_period(const settings::AudioCaptureConfig& config, const MixerQueues& queues, std::uint64_t frame_index);
  const std::array<std::int16_t, kPeriodValues>& last_pcm() const { return pcm_; }
  std::uint64_t silent_frames_inserted() const { return timeline_.silent_frames_inserted(); }
  std::uint32_t bitrate() const { return encoder_.bitrate(); }

 private:
  void mix(const settings::AudioCaptureConfig& config, const MixerQueues& queues, std::uint64_t frame_index);

  AacEncoder encoder_;
  AudioTimeline timeline_;
  std::array<float, kPeriodValues> mix_{};
  std::array<std::int16_t, kPeriodValues> pcm_{};
  std::vector<AudioChunk> pending_;
};

struct MixerContext {
  std::shared_ptr<StopFlag> stop;
  SharedAudioConfig config;
  std::shared_ptr<GopRingBuffer> ring;
  std::chrono::steady_clock::time_point epoch;
  const runtime::Clock* clock = nullptr;  // the system clock when null
  MixerQueues queues;
};

void run_audio_mixer(MixerContext context);

}  // namespace orvex::replay::audio
