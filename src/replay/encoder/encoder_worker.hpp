#pragma once
// The encoder worker: one thread per engine run, `hw-encoder-worker`, with a single-threaded
// async runtime of its own. It takes the capture device, opens the GPU encoder, answers the
// engine whether that worked, then serves the control queue and encodes the captured frames
// into the replay ring until it is stopped or a queue closes.
//
// Control queue: capacity 16, a full queue makes the engine's send wait. It is always
// served before the frame queue (fixed priority): a command never waits behind frames.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/d3d11.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/replay_error.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/thread.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::encoder {

namespace d3d11 = orvex::platform::d3d11;

inline constexpr std::size_t kControlQueueCapacity = 16;
inline constexpr std::string_view kEncoderThreadName = "hw-encoder-worker";

using ReconfigureReply = runtime::OneshotSender<std::expected<void, ReplayError>>;
using StopAck = runtime::OneshotSender<std::monostate>;

// Apply a complete new configuration; the outcome goes back on `reply`.
struct Reconfigure {
  settings::ReplayConfig config;
  ReconfigureReply reply;
};
// Acknowledge on `ack`, then end.
struct Stop {
  StopAck ack;
};
using EncoderCommand = std::variant<Reconfigure, Stop>;

using CommandSender = runtime::Sender<EncoderCommand>;
using CommandReceiver = runtime::Receiver<EncoderCommand>;

// The control queue between the engine and the worker.
inline std::pair<CommandSender, CommandReceiver> encoder_command_queue() {
  return runtime::channel<EncoderCommand>(kControlQueueCapacity);
}

// The start-up outcome: the back end's display name.
using EncoderInitResult = std::expected<std::string, ReplayError>;
// Called with the display text of every frame that fails.
using EncoderErrorCallback = std::shared_ptr<const std::function<void(const std::string&)>>;

// Everything one run of the worker owns; moved into its thread.
struct EncoderWorkerArgs {
  settings::ReplayConfig config;
  runtime::OneshotReceiver<d3d11::Ref<d3d11::Device>> device_receiver;
  capture::FrameReceiver frame_receiver;
  CommandReceiver control_receiver;
  runtime::OneshotSender<EncoderInitResult> init_sender;
  std::shared_ptr<GopRingBuffer> ring;
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_frames;
  EncoderErrorCallback error_callback;  // may be empty
};

// Starts `hw-encoder-worker` running run_encoder_thread. EncoderInit with the system's
// text when the thread cannot be created.
std::expected<runtime::Thread, ReplayError> spawn_encoder_worker(EncoderWorkerArgs args);

// The thread body: runs the worker on a single-threaded runtime to its end.
void run_encoder_thread(EncoderWorkerArgs args);

}  // namespace orvex::replay::encoder
