#pragma once
// The running audio capture of one engine run: the four source threads (desktop,
// microphone, Discord, game), each feeding its queue, and the mixer thread that encodes
// them into the ring. Start never fails (a thread that cannot be created is left out);
// settings change live; stop sets the flag, which also cuts every sleep short, and joins.
//
// Called by the engine: start and update from any thread, stop on the blocking pool.
#include <chrono>
#include <memory>
#include <vector>

#include "replay/audio/mixer.hpp"
#include "replay/audio/source_context.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread.hpp"

namespace orvex::replay::audio {

struct AudioCapture {
  AudioCapture() = default;
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept = default;
  // Stops the threads first.
  ~AudioCapture();

  std::vector<runtime::Thread> threads;  // spawn order: desktop, mic, Discord, game, mixer
  std::shared_ptr<StopFlag> stop_flag;
  SharedAudioConfig config;
  MixerQueues queues;
};

// `epoch` is the engine run's start, the origin of the video's times too. `clock` is the
// mixer's (the system clock when null).
AudioCapture start_audio_capture(settings::AudioCaptureConfig config, std::shared_ptr<GopRingBuffer> ring,
                                 std::chrono::steady_clock::time_point epoch, const runtime::Clock* clock = nullptr);
// Returns when every thread has ended; again: does nothing.
void stop_audio_capture(AudioCapture& capture);
void update_audio_settings(const AudioCapture& capture, settings::AudioCaptureConfig config, GopRingBuffer& ring);

}  // namespace orvex::replay::audio
