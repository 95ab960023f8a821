// Start, live change and stop of the audio threads. Start and update run on the engine's
// threads; the threads themselves are the five named below.
#include "replay/audio/audio_capture.hpp"

#include "replay/audio/endpoint_capture.hpp"
#include "replay/audio/process_loopback.hpp"

namespace orvex::replay::audio {

// Builds the audio threads and the objects they share, then hands both to the caller as one
// movable value. The stop flag, guarded settings and queues are held by shared pointers that each
// thread's context copies, so moving the capture leaves running threads untouched. Stopping sets
// the flag before it joins, and destruction goes through the same stop.
AudioCapture::~AudioCapture() { stop_audio_capture(*this); }

AudioCapture start_audio_capture(settings::AudioCaptureConfig config, std::shared_ptr<GopRingBuffer> ring,
                                 std::chrono::steady_clock::time_point epoch, const runtime::Clock* clock) {
  AudioCapture capture;
  capture.stop_flag = std::make_shared<StopFlag>();
  // Must come before the ring is moved into the mixer's context below, after which this pointer is
  // empty.
  ring->set_audio_bitrate_bps(aac_bitrate_for(config.bitrate_kbps));
  capture.config = std::make_shared<runtime::SharedGuarded<settings::AudioCaptureConfig>>(std::move(config));
  auto& q = capture.queues;
  for (auto* queue : {&q.desktop, &q.mic, &q.discord, &q.game}) *queue = std::make_shared<SampleQueue>();
  auto source = [&](const SharedSampleQueue& queue) { return SourceContext{capture.stop_flag, capture.config, queue, epoch}; };
  struct Spawn {
    const char* name;
    std::move_only_function<void()> body;
  };
  Spawn spawns[] = {
      {"audio-desktop-loopback", [ctx = source(q.desktop)] { run_endpoint_capture(true, ctx); }},
      {"audio-mic-capture", [ctx = source(q.mic)] { run_endpoint_capture(false, ctx); }},
      {"audio-discord-loopback", [ctx = source(q.discord)] { run_process_loopback(false, ctx); }},
      {"audio-game-loopback", [ctx = source(q.game)] { run_process_loopback(true, ctx); }},
      {"audio-mixer-aac",
       [ctx = MixerContext{capture.stop_flag, capture.config, std::move(ring), epoch, clock, q}] {
         run_audio_mixer(ctx);
       }},
  };
  // A failed start only shortens the vector, so an index in it does not reliably tell which thread
  // it holds.
  for (auto& spawn : spawns)
    if (auto thread = runtime::Thread::start({.name = spawn.name}, std::move(spawn.body)))
      capture.threads.push_back(std::move(*thread));
  return capture;
}

void stop_audio_capture(AudioCapture& capture) {
  if (capture.stop_flag) capture.stop_flag->set();
  // Taking the threads out first leaves the member empty, so a second call, such as the
  // destructor's after an explicit stop, joins nothing.
  auto threads = std::move(capture.threads);
  capture.threads.clear();
  for (auto& thread : threads) thread.join();
}

void update_audio_settings(const AudioCapture& capture, settings::AudioCaptureConfig config, GopRingBuffer& ring) {
  ring.set_audio_bitrate_bps(aac_bitrate_for(config.bitrate_kbps));
  // A default-constructed capture has no settings object, and then only the ring's bitrate
  // changes.
  if (capture.config) capture.config->set(std::move(config));
}

}  // namespace orvex::replay::audio
