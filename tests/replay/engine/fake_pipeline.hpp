#pragma once
// A scripted encoder thread and audio capture for engine tests: the encoder answers its
// start-up as told (a name, an error, nothing at all, or never), counts the frames the real
// capture hands it and ends once its frame queue closes, as the worker does; the audio
// records the settings it is handed and can hold its stop until the test lets it go.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "replay/engine/pipeline.hpp"

namespace orvex::test {

using namespace std::chrono_literals;

// A gate a fake waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
};

struct PipelineScript {
  enum class Init { Name, Error, Drop, Never };
  std::atomic<Init> init{Init::Name};
  std::shared_ptr<Gate> init_gate;  // when set, the start-up answer waits for it (once)
  std::optional<replay::ReplayError> reconfigure_error;
  std::atomic<int> spawned{0};
  std::atomic<int> reconfigures{0};
  std::atomic<int> stops{0};
  std::atomic<int> presence{0};
  std::atomic<int> audio_updates{0};
  std::atomic<int> running_threads{0};
  std::shared_ptr<Gate> audio_stop_gate;  // when set, every audio stop waits for it
  std::mutex mutex;
  std::optional<settings::AudioCaptureConfig> last_audio;
};

class FakeEncoder final : public replay::EncoderHandle {
 public:
  FakeEncoder(std::shared_ptr<PipelineScript> script, replay::EncoderStartArgs args, std::shared_ptr<Gate> gate)
      : script_(std::move(script)) {
    ++script_->running_threads;
    thread_ = std::thread([script = script_, args = std::move(args), stop = stop_, gate]() mutable {
      if (gate) gate->pass();
      std::optional<runtime::OneshotSender<replay::EncoderInitResult>> init(std::move(args.init_sender));
      switch (script->init.load()) {
        case PipelineScript::Init::Name: std::move(*init).send("Fake Encoder (H.264)"); init.reset(); break;
        case PipelineScript::Init::Error:
          std::move(*init).send(std::unexpected(
              replay::ReplayError::with_text(replay::ReplayErrorKind::EncoderInit, "no device")));
          init.reset();
          break;
        case PipelineScript::Init::Drop: init.reset(); break;
        case PipelineScript::Init::Never: break;
      }
      if (script->init.load() == PipelineScript::Init::Name) {
        // Frames until the capture closes the queue or Stop arrives.
        while (!stop->load()) {
          auto frame = args.frame_receiver.recv_for(5ms);
          if (frame) args.encoded_frames->fetch_add(1);
          if (!frame && frame.error() == runtime::RecvError::Closed) break;
        }
      } else {
        while (args.frame_receiver.recv().has_value()) {}
      }
      --script->running_threads;
    });
  }
  ~FakeEncoder() override {
    if (thread_.joinable()) thread_.detach();
  }
  std::expected<void, replay::ReplayError> reconfigure(const settings::ReplayConfig&) override {
    ++script_->reconfigures;
    if (script_->reconfigure_error) return std::unexpected(*script_->reconfigure_error);
    return {};
  }
  void request_stop(std::chrono::milliseconds) override {
    ++script_->stops;
    stop_->store(true);
  }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }
  void release() override { stop_->store(true); }

 private:
  std::shared_ptr<PipelineScript> script_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class FakeAudio final : public replay::AudioHandle {
 public:
  explicit FakeAudio(std::shared_ptr<PipelineScript> script) : script_(std::move(script)) {}
  ~FakeAudio() override { stop(); }
  void update(const settings::AudioCaptureConfig& config, replay::GopRingBuffer&) override {
    ++script_->audio_updates;
    std::lock_guard lock(script_->mutex);
    script_->last_audio = config;
  }
  void stop() override {
    if (std::exchange(stopped_, true)) return;
    if (auto gate = script_->audio_stop_gate) gate->pass();
  }

 private:
  std::shared_ptr<PipelineScript> script_;
  bool stopped_ = false;
};

inline replay::PipelineParts fake_pipeline(std::shared_ptr<PipelineScript> script) {
  replay::PipelineParts parts;
  parts.spawn_encoder = [script](replay::EncoderStartArgs args)
      -> std::expected<std::unique_ptr<replay::EncoderHandle>, replay::ReplayError> {
    ++script->spawned;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(script->mutex);
      gate = std::exchange(script->init_gate, nullptr);
    }
    return std::make_unique<FakeEncoder>(script, std::move(args), std::move(gate));
  };
  parts.start_audio = [script](settings::AudioCaptureConfig, std::shared_ptr<replay::GopRingBuffer>,
                               std::chrono::steady_clock::time_point) {
    return std::unique_ptr<replay::AudioHandle>(std::make_unique<FakeAudio>(script));
  };
  parts.publish_presence = [script](replay::RirovadUrezovOtate&) { ++script->presence; };
  return parts;
}

}  // namespace orvex::test
