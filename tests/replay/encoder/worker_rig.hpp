#pragma once
// A running encoder worker with its queues, for tests that play the engine and the capture
// around it: captured frames with a pool slot of their own, the start-up reply, commands
// with their replies, and the ring the worker fills. The worker runs on its own thread;
// the rig is used from the test's thread only.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/d3d11_support.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/encoder/encoder_worker.hpp"
#include "runtime/support.hpp"

namespace orvex::replay::encoder {

namespace d3d11 = orvex::platform::d3d11;

// A frame of `texture` (w x h) taken at `timestamp_us`, holding its own (claimed) pool slot.
inline capture::CapturedFrame captured_frame(d3d11::Ref<d3d11::Texture2D> texture, std::uint32_t w, std::uint32_t h,
                                             std::uint64_t timestamp_us = 0) {
  auto slot = std::make_shared<capture::PooledTexture>();
  slot->texture = texture;
  slot->in_use = true;
  return capture::CapturedFrame(std::move(texture), timestamp_us, std::move(slot), w, h);
}

// The same on a new B8G8R8A8 texture of one colour.
inline capture::CapturedFrame captured_frame(d3d11::Device& device, std::uint32_t w, std::uint32_t h,
                                             std::uint64_t timestamp_us = 0) {
  return captured_frame(test::solid_texture(device, w, h, {40, 80, 120}), w, h, timestamp_us);
}

inline settings::ReplayConfig config_with(settings::ResolutionPreset resolution,
                                          settings::FrameratePreset framerate = settings::FrameratePreset::Fps60,
                                          settings::EncoderPreference preference =
                                              settings::EncoderPreference::AutoHardware) {
  settings::ReplayConfig config;
  config.resolution = resolution;
  config.framerate = framerate;
  config.preferred_encoder = preference;
  return config;
}

// One worker with its queues.
class WorkerRig {
 public:
  static constexpr auto kWait = runtime::test::patience;

  explicit WorkerRig(settings::ReplayConfig config = {}) {
    auto [device_tx, device_rx] = runtime::oneshot<d3d11::Ref<d3d11::Device>>();
    auto [frame_tx, frame_rx] = capture::frame_queue();
    auto [control_tx, control_rx] = encoder_command_queue();
    auto [init_tx, init_rx] = runtime::oneshot<EncoderInitResult>();
    device_sender.emplace(std::move(device_tx));
    frames.emplace(std::move(frame_tx));
    control.emplace(std::move(control_tx));
    init.emplace(std::move(init_rx));
    auto callback = std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    });
    auto spawned = spawn_encoder_worker({std::move(config), std::move(device_rx), std::move(frame_rx),
                                         std::move(control_rx), std::move(init_tx), ring, encoded, callback});
    EXPECT_TRUE(spawned);
    thread = std::move(*spawned);
  }
  ~WorkerRig() {
    control.reset();
    frames.reset();
    device_sender.reset();
    thread.join();
  }

  std::expected<EncoderInitResult, runtime::RecvError> start() {
    std::move(*device_sender).send(device);
    device_sender.reset();
    return init->recv_for(kWait);
  }

  // Hands a frame over and waits until the worker has dropped it.
  void encode(capture::CapturedFrame frame) {
    auto slot = frame.slot;
    ASSERT_TRUE(frames->send(std::move(frame)));
    ASSERT_TRUE(runtime::test::eventually([&] { return !slot->in_use.load(); }));
  }
  void encode(std::uint32_t w, std::uint32_t h, std::uint64_t ts) { encode(captured_frame(*device, w, h, ts)); }

  std::expected<std::expected<void, ReplayError>, runtime::RecvError> reconfigure(settings::ReplayConfig config) {
    auto [reply_tx, reply_rx] = runtime::oneshot<std::expected<void, ReplayError>>();
    EXPECT_TRUE(control->send(Reconfigure{std::move(config), std::move(reply_tx)}));
    return reply_rx.recv_for(kWait);
  }

  bool stop() {
    auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
    EXPECT_TRUE(control->send(Stop{std::move(ack_tx)}));
    return ack_rx.recv_for(kWait).has_value();
  }

  std::vector<std::string> error_texts() {
    std::lock_guard lock(mutex);
    return errors;
  }

  d3d11::Ref<d3d11::Device> device = test::make_device();
  std::shared_ptr<GopRingBuffer> ring = new_gop_ring_buffer(60);
  std::shared_ptr<std::atomic<std::uint64_t>> encoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<runtime::OneshotSender<d3d11::Ref<d3d11::Device>>> device_sender;
  std::optional<capture::FrameSender> frames;
  std::optional<CommandSender> control;
  std::optional<runtime::OneshotReceiver<EncoderInitResult>> init;
  runtime::Thread thread;
  std::mutex mutex;
  std::vector<std::string> errors;
};

// The units the ring holds in order, closed groups first.
inline std::vector<EncodedVideoUnit> ring_units(const GopRingBuffer& ring) {
  auto snapshot = ring.snapshot_ring();
  std::vector<EncodedVideoUnit> units;
  for (const auto& gop : snapshot.gops) units.insert(units.end(), gop->units.begin(), gop->units.end());
  if (snapshot.open) units.insert(units.end(), snapshot.open->units.begin(), snapshot.open->units.end());
  return units;
}

// Their presentation times.
inline std::vector<std::uint64_t> ring_pts(const GopRingBuffer& ring) {
  std::vector<std::uint64_t> pts;
  for (const auto& unit : ring_units(ring)) pts.push_back(unit.pts_us);
  return pts;
}

}  // namespace orvex::replay::encoder
