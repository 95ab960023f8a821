#pragma once
// One armed run of the capture-and-encode pipeline, stored in the engine state while the
// engine runs: the capture session, the audio capture, the encoder thread, the ring buffer,
// the counters, the labels and a recording in progress, beside the run's settings. Dropping
// it releases every part. Reached only under the state's `engine` lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/windows.hpp"
#include "replay/capture/capture_session.hpp"
#include "replay/engine/pipeline.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay {

// A direct recording in progress, held in the running session.
struct RecordingSession {
  std::optional<settings::ReplayConfig> restore_config;
  std::chrono::steady_clock::time_point started_at;
  std::uint64_t start_us = 0;
  bool engine_started_for_recording = false;
};

struct EngineSession {
  std::optional<platform::WindowHandle> bound_window;  // an active-game capture's game window
  std::unique_ptr<AudioHandle> audio_capture;
  std::string active_encoder;
  std::string active_capture_label;
  settings::ReplayConfig config;  // the run's settings; replaced by a live reconfiguration
  std::optional<RecordingSession> recording;
  std::optional<capture::CaptureSession> capture_session;
  // The command queue's sender and the thread; a live change takes a second reference.
  std::shared_ptr<EncoderHandle> encoder;
  std::shared_ptr<GopRingBuffer> ring;
  std::shared_ptr<std::atomic<std::uint32_t>> fps_cell;
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_frames;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames;
};

}  // namespace orvex::replay
