// The encoder worker thread and its loop.
// Threading: everything here runs on `hw-encoder-worker`, except QueueWake::notify, which the
// queues' senders call from their own threads.
#include "replay/encoder/encoder_worker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>
#include <utility>

#include "replay/encoder/encoder_pipeline.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/task.hpp"

namespace orvex::replay::encoder {
namespace {

// Wakes the worker's loop when either queue has something to take or has closed. It lives
// beside the worker's io_context and outlives the loop.
class QueueWake {
 public:
  explicit QueueWake(asio::io_context& io) : io_(io), timer_(io, asio::steady_timer::time_point::max()) {}

  // Any thread.
  void notify() {
    asio::post(io_, [this] {
      pending_ = true;
      timer_.cancel();
    });
  }

  // Returns once notify() has been called since the last return.
  runtime::Task<void> wait() {
    while (!pending_) {
      std::error_code cancelled;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    pending_ = false;
  }

 private:
  asio::io_context& io_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

enum class Next { Continue, End };

Next serve_command(EncoderCommand command, EncoderPipeline& pipeline, GopRingBuffer& ring) {
  if (auto* stop = std::get_if<Stop>(&command)) {
    std::move(stop->ack).send(std::monostate{});
    return Next::End;
  }
  auto& reconfigure = std::get<Reconfigure>(command);
  auto outcome = apply_encoder_config(pipeline, reconfigure.config);
  // Pictures encoded with the old settings do not belong in clips of the new ones; the
  // sound stays, for the frames still queued from before the change. Settings the encoder
  // already followed keep its stream, and the ring with it.
  if (outcome && *outcome == ConfigChange::Reconfigured) ring.clear_ring();
  std::move(reconfigure.reply).send(outcome ? std::expected<void, ReplayError>{} : std::unexpected(outcome.error()));
  return Next::Continue;
}

// Encodes one frame into the ring; the frame is dropped on return, which frees its slot.
void serve_frame(capture::CapturedFrame frame, EncoderPipeline& pipeline, const EncoderWorkerArgs& args) {
  auto output = encode_frame(pipeline, frame);
  // A new encode size restarts the stream with new codec headers: the old groups go first.
  if (std::exchange(pipeline.stream_restarted, false)) args.ring->clear_ring();
  if (!output) {
    const std::string text = display_replay_error(output.error());
    log::error(log::target::encoder, "Hardware encode error: {}", text);
    if (args.error_callback) (*args.error_callback)(text);
    return;
  }
  if (!*output) return;
  EncodedFrame& encoded = **output;
  if (encoded.headers) args.ring->set_codec_headers(std::move(*encoded.headers));
  args.ring->push_video_unit(std::move(encoded.unit));
  args.encoded_frames->fetch_add(1);
}

// Serves the two queues, control first, until Stop or until either queue closes.
runtime::Task<void> serve_queues(EncoderPipeline& pipeline, EncoderWorkerArgs& args, QueueWake& wake) {
  for (;;) {
    auto command = args.control_receiver.try_recv();
    if (command) {
      if (serve_command(std::move(*command), pipeline, *args.ring) == Next::End) co_return;
      continue;
    }
    if (command.error() == runtime::RecvError::Closed) co_return;
    auto frame = args.frame_receiver.try_recv();
    if (frame) {
      serve_frame(std::move(*frame), pipeline, args);
      continue;
    }
    if (frame.error() == runtime::RecvError::Closed) co_return;
    co_await wake.wait();
  }
}

// The run: device, encoder, start-up reply, then the queues. On the way out the pipeline
// (converter, then back end) goes first, then the device, then the queues' receivers (a
// capture still running then finds its queue closed), the ring, the counter and the callback.
runtime::Task<void> run_encoder_worker(EncoderWorkerArgs args, QueueWake& wake) {
  auto device = co_await args.device_receiver.async_recv();
  if (!device) {
    std::move(args.init_sender)
        .send(std::unexpected(
            ReplayError::with_text(ReplayErrorKind::CaptureFailed, "WGC failed to supply a D3D11 device")));
    co_return;
  }
  auto pipeline = create_hardware_encoder(args.config, *device);
  if (!pipeline) {
    std::move(args.init_sender).send(std::unexpected(pipeline.error()));
    co_return;
  }
  // The engine may have stopped waiting; the run goes on all the same.
  std::move(args.init_sender).send(pipeline->encoder->encoder_name());
  args.control_receiver.on_readable([&wake] { wake.notify(); });
  args.frame_receiver.on_readable([&wake] { wake.notify(); });
  co_await serve_queues(*pipeline, args, wake);
}

}  // namespace

void run_encoder_thread(EncoderWorkerArgs args) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::system_error& e) {
    std::move(args.init_sender)
        .send(std::unexpected(ReplayError::with_text(ReplayErrorKind::EncoderInit, e.code().message())));
    return;
  }
  QueueWake wake(*io);
  asio::co_spawn(*io, run_encoder_worker(std::move(args), wake), [](std::exception_ptr error) {
    if (error)
      log::error(log::target::encoder, "Encoder worker ended abnormally: {}", runtime::detail::exception_text(error));
  });
  io->run();
}

std::expected<runtime::Thread, ReplayError> spawn_encoder_worker(EncoderWorkerArgs args) {
  auto thread = runtime::Thread::start({.name = std::string(kEncoderThreadName)},
                                       [args = std::move(args)]() mutable { run_encoder_thread(std::move(args)); });
  if (!thread) return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncoderInit, thread.error()));
  return std::move(*thread);
}

}  // namespace orvex::replay::encoder
