#pragma once
// How the engine reaches the parts of a run it starts but does not own the code of: the
// encoder thread (its command queue and its thread), the audio capture, and the presence
// update after a start, a reconfiguration and a stop. The state holds one set of these
// (the product's, or a test's); every call may block and is made with no engine lock held,
// except AudioHandle::update, which is quick and made under the engine lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/d3d11.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/replay_error.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"
#include "runtime/oneshot.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay {

struct RirovadUrezovOtate;

// The run's encoder thread as the engine drives it.
class EncoderHandle {
 public:
  virtual ~EncoderHandle() = default;
  // Sends Reconfigure (waiting while the queue is full) and waits for the reply, both
  // without a time limit. NotRunning when the queue is closed; EncoderInit "Encoder worker
  // dropped reply" when the reply is dropped.
  virtual std::expected<void, ReplayError> reconfigure(const settings::ReplayConfig& config) = 0;
  // Sends Stop (waiting while the queue is full) and waits at most `ack_wait` for the
  // acknowledgement; a closed queue or channel returns at once.
  virtual void request_stop(std::chrono::milliseconds ack_wait) = 0;
  // Waits for the thread to end (no time limit); an abnormal end is ignored.
  virtual void join() = 0;
  // Closes the command queue and lets the thread end by itself, unjoined.
  virtual void release() = 0;
};

// The run's audio threads; dropping the handle stops them.
class AudioHandle {
 public:
  virtual ~AudioHandle() = default;
  // Hands the running threads new settings and sets the ring's AAC bit rate.
  virtual void update(const settings::AudioCaptureConfig& config, GopRingBuffer& ring) = 0;
  // Returns once every thread has ended; again: does nothing.
  virtual void stop() = 0;
};

using EncoderInitResult = std::expected<std::string, ReplayError>;
using EncoderErrorCallback = std::shared_ptr<const std::function<void(const std::string&)>>;

struct EncoderStartArgs {
  settings::ReplayConfig config;
  runtime::OneshotReceiver<platform::d3d11::Ref<platform::d3d11::Device>> device_receiver;
  capture::FrameReceiver frame_receiver;
  runtime::OneshotSender<EncoderInitResult> init_sender;
  std::shared_ptr<GopRingBuffer> ring;
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_frames;
  EncoderErrorCallback error_callback;
};

struct PipelineParts {
  // Spawns the encoder thread with a fresh command queue; it answers `init_sender` once.
  std::function<std::expected<std::unique_ptr<EncoderHandle>, ReplayError>(EncoderStartArgs)> spawn_encoder;
  std::function<std::unique_ptr<AudioHandle>(settings::AudioCaptureConfig, std::shared_ptr<GopRingBuffer>,
                                             std::chrono::steady_clock::time_point)>
      start_audio;
  std::function<void(RirovadUrezovOtate&)> publish_presence;
};

// The encoder worker and the audio threads of the product (the presence is left to the
// caller).
PipelineParts product_pipeline_parts();

}  // namespace orvex::replay
