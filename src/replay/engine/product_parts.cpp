// The pipeline parts of the product build: the encoder worker (its command queue and its
// `hw-encoder-worker` thread), the audio capture's threads, and the presence update. The
// handles are driven by the engine from the runtime's blocking pool; each is used by one
// caller at a time, except that reconfigure and request_stop only send on the queue.
#include "replay/engine/pipeline.hpp"

#include <mutex>
#include <optional>
#include <variant>

#include "replay/audio/audio_capture.hpp"
#include "replay/encoder/encoder_worker.hpp"

namespace orvex::replay {

namespace {

class WorkerHandle final : public EncoderHandle {
 public:
  WorkerHandle(encoder::CommandSender commands, runtime::Thread thread)
      : commands_(std::move(commands)), thread_(std::move(thread)) {}

  std::expected<void, ReplayError> reconfigure(const settings::ReplayConfig& config) override {
    auto [reply, answer] = runtime::oneshot<std::expected<void, ReplayError>>();
    auto sender = this->sender();
    if (!sender || !sender->send(encoder::Reconfigure{config, std::move(reply)}))
      return std::unexpected(ReplayError::plain(ReplayErrorKind::NotRunning));
    auto result = answer.recv();
    if (!result)
      return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncoderInit, "Encoder worker dropped reply"));
    return *result;
  }

  void request_stop(std::chrono::milliseconds ack_wait) override {
    auto [ack, acknowledged] = runtime::oneshot<std::monostate>();
    if (auto sender = this->sender()) (void)sender->send(encoder::Stop{std::move(ack)});
    (void)acknowledged.recv_for(ack_wait);
  }

  void join() override {
    std::optional<runtime::Thread> thread;
    {
      std::lock_guard lock(mutex_);
      thread.swap(thread_);
    }
    if (thread && thread->joinable()) thread->join();
  }

  void release() override {
    std::lock_guard lock(mutex_);
    commands_.reset();
    if (thread_) thread_->detach();
    thread_.reset();
  }

 private:
  // A sender of its own for the caller, so a release meanwhile closes the queue only once
  // every send in flight is done.
  std::optional<encoder::CommandSender> sender() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  std::mutex mutex_;
  std::optional<encoder::CommandSender> commands_;
  std::optional<runtime::Thread> thread_;
};

class AudioThreads final : public AudioHandle {
 public:
  explicit AudioThreads(audio::AudioCapture capture) : capture_(std::move(capture)) {}
  void update(const settings::AudioCaptureConfig& config, GopRingBuffer& ring) override {
    audio::update_audio_settings(capture_, config, ring);
  }
  void stop() override { audio::stop_audio_capture(capture_); }

 private:
  audio::AudioCapture capture_;  // its destructor stops what is still running
};

std::expected<std::unique_ptr<EncoderHandle>, ReplayError> spawn_worker(EncoderStartArgs args) {
  auto [commands, control] = encoder::encoder_command_queue();
  auto thread = encoder::spawn_encoder_worker({std::move(args.config), std::move(args.device_receiver),
                                               std::move(args.frame_receiver), std::move(control),
                                               std::move(args.init_sender), std::move(args.ring),
                                               std::move(args.encoded_frames), std::move(args.error_callback)});
  if (!thread) return std::unexpected(thread.error());
  return std::make_unique<WorkerHandle>(std::move(commands), std::move(*thread));
}

}  // namespace

PipelineParts product_pipeline_parts() {
  PipelineParts parts;
  parts.spawn_encoder = spawn_worker;
  parts.start_audio = [](settings::AudioCaptureConfig config, std::shared_ptr<GopRingBuffer> ring,
                         std::chrono::steady_clock::time_point epoch) -> std::unique_ptr<AudioHandle> {
    return std::make_unique<AudioThreads>(audio::start_audio_capture(std::move(config), std::move(ring), epoch));
  };
  // The presence belongs to the Discord link, which the application sets beside these.
  return parts;
}

}  // namespace orvex::replay
