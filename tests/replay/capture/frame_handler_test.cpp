// The frame handler: pacing, the four-texture pool, the frame queue and its drops.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sim/faults.hpp"
#include "replay/capture/frame_handler.hpp"

namespace orvex::replay::capture {
namespace {

using namespace std::chrono_literals;
namespace p = orvex::platform;

// Stands in for the capture session and counts the halts, so a test can tell a requested stop from
// a frame that was merely skipped.
class HaltRecorder final : public CaptureControl {
 public:
  void halt() override { ++halts; }
  int halts = 0;
};

// A handler on a device of its own, fed with frames of a chosen size at chosen times.
struct Rig {
  // Wires the handler as the capture would: the test keeps the receiving ends of the frame queue
  // and the device channel, while the sending ends move into the context. Frame rate, drop counter
  // and stop flag are shared cells, so a test can change or read them while the handler runs.
  explicit Rig(std::uint32_t fps = 60) {
    device = std::move(*d3d11::create_device({"GPU", 0x10DE, true}));
    auto [sender, receiver] = frame_queue();
    frames.emplace(std::move(receiver));
    fps_cell->store(fps);
    clock.advance(1s);  // frames come after the epoch, so the first kept frame's time is not 0
    auto [device_tx, device_rx] = runtime::oneshot<d3d11::Ref<d3d11::Device>>();
    device_out.emplace(std::move(device_rx));
    // The handler gets a plain pointer to the rig's clock, so the rig has to stay where it is. The
    // handler is the last member and is therefore destroyed before the clock.
    HandlerContext context{std::move(device_tx), epoch, std::move(sender), fps_cell, dropped, stop, &clock};
    auto made = CaptureHandler::create_capture_handler(context, device, device->get_immediate_context());
    EXPECT_TRUE(made);
    handler.emplace(std::move(*made));
  }

  // Fills the whole allocation, row padding included, so any byte read back from a copy shows the
  // fill value.
  d3d11::Ref<d3d11::Texture2D> texture(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
    d3d11::TextureDesc desc{.width = w, .height = h, .format = d3d11::Format::B8G8R8A8_UNorm};
    desc.bind_flags = d3d11::bind::shader_resource;
    auto made = device->create_texture_2d(desc);
    auto memory = (*made)->memory();
    std::memset(memory.data, fill, memory.size);
    return std::move(*made);
  }

  // A frame of w x h arriving `after` the previous one.
  std::expected<void, ReplayError> frame(std::chrono::microseconds after, std::uint32_t w = 1280,
                                         std::uint32_t h = 720, std::uint8_t fill = 0x40) {
    // The clock moves before the frame is delivered, so `after` counts towards the interval of
    // this very frame.
    clock.advance(after);
    // Each call brings a new source texture that the rig does not keep, so what a test later reads
    // must come from the handler's copy.
    return handler->on_frame_arrived(texture(w, h, fill), control);
  }

  // Empties the queue without waiting. The frames keep their pool slots until the returned vector
  // is destroyed, so a caller that ignores the result frees them at once.
  std::vector<CapturedFrame> take_all() {
    std::vector<CapturedFrame> out;
    while (auto f = frames->try_recv()) out.push_back(std::move(*f));
    return out;
  }

  // Counts in the current pool only; slots of a pool that has been replaced are not seen here.
  int slots_in_use() const {
    int n = 0;
    for (const auto& slot : handler->pool()) n += slot->in_use.load() ? 1 : 0;
    return n;
  }

  // Members are built in this order and destroyed in reverse: the epoch reads the clock, and the
  // constructor relies on the shared cells being there already.
  runtime::ManualClock clock;
  std::chrono::steady_clock::time_point epoch = clock.now();
  d3d11::Ref<d3d11::Device> device;
  std::optional<FrameReceiver> frames;
  std::optional<runtime::OneshotReceiver<d3d11::Ref<d3d11::Device>>> device_out;
  std::shared_ptr<std::atomic<std::uint32_t>> fps_cell = std::make_shared<std::atomic<std::uint32_t>>(60);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  HaltRecorder control;
  std::optional<CaptureHandler> handler;
};

TEST(FrameHandler, AFrameIsKeptOnce92PercentOfTheIntervalHasPassed) {
  struct Case {
    std::uint32_t fps;
    std::uint64_t threshold_us;
  };
  // A zero frame rate counts as 1 frame per second.
  for (const auto& c : std::vector<Case>{{60, 15'332}, {30, 30'666}, {120, 7'666}, {0, 920'000}}) {
    Rig rig(c.fps);
    ASSERT_TRUE(rig.frame(0us));
    ASSERT_EQ(rig.take_all().size(), 1u) << "the first frame always passes";
    // The interval is measured from the last kept frame, here the first one.
    ASSERT_TRUE(rig.frame(std::chrono::microseconds(c.threshold_us - 1)));
    EXPECT_TRUE(rig.take_all().empty()) << c.fps << " fps: one microsecond early";
    // The skipped frame did not restart the interval, and was not counted.
    ASSERT_TRUE(rig.frame(1us));
    auto kept = rig.take_all();
    ASSERT_EQ(kept.size(), 1u) << c.fps << " fps: on the threshold";
    // The clock stood at one second for the first frame, and the two later steps add up to exactly
    // the threshold.
    EXPECT_EQ(kept[0].timestamp_us, 1'000'000 + c.threshold_us);
    EXPECT_EQ(rig.dropped->load(), 0u);
  }
}

TEST(FrameHandler, ANewFrameRateTakesEffectAtTheNextFrame) {
  Rig rig(60);
  ASSERT_TRUE(rig.frame(0us));
  rig.fps_cell->store(30);
  // 15,332 microseconds would be enough at 60 fps, but 30 fps asks for 30,666, so this frame is
  // skipped only if the handler reads the cell anew for it.
  ASSERT_TRUE(rig.frame(15'332us));
  EXPECT_EQ(rig.take_all().size(), 1u);  // only the first
}

TEST(FrameHandler, TheKeptFrameIsACopyInAPoolTextureStampedSinceTheEpoch) {
  Rig rig;
  ASSERT_TRUE(rig.frame(250us, 64, 32, 0x7A));
  ASSERT_EQ(rig.handler->pool().size(), kPoolSize);
  auto kept = rig.take_all();
  ASSERT_EQ(kept.size(), 1u);
  // One second from the rig's constructor plus the 250 microseconds of this frame.
  EXPECT_EQ(kept[0].timestamp_us, 1'000'250u);
  EXPECT_EQ(kept[0].width, 64u);
  EXPECT_EQ(kept[0].height, 32u);
  EXPECT_EQ(kept[0].texture, kept[0].slot->texture);
  const auto& desc = kept[0].texture->desc();
  EXPECT_EQ(desc.usage, d3d11::Usage::Default);
  EXPECT_EQ(desc.bind_flags, d3d11::bind::render_target | d3d11::bind::shader_resource);
  const auto memory = kept[0].texture->memory();
  EXPECT_EQ(std::to_integer<int>(memory.data[0]), 0x7A);
  // The last byte of the last pixel: row 31, column 63, four bytes per pixel. The offset uses
  // row_pitch because a row in memory may be longer than 64 * 4 bytes.
  EXPECT_EQ(std::to_integer<int>(memory.data[memory.row_pitch * 31 + 63 * 4 + 3]), 0x7A);
  EXPECT_TRUE(kept[0].slot->in_use);
  // A second owner of the slot, so that its flag can still be read after the frame is gone.
  auto slot = kept[0].slot;
  kept.clear();
  EXPECT_FALSE(slot->in_use) << "dropping the frame frees its slot";
}

TEST(FrameHandler, FramesThatCannotBeHandedOverAreCountedAsDropped) {
  // The encoder stalls: four frames fill the queue and the pool, then each frame is dropped.
  Rig stalled;
  // 20 ms is more than the 15.332 ms threshold at 60 fps, so pacing skips none of the six and both
  // missing frames count as dropped.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(stalled.frame(20ms));
  EXPECT_EQ(stalled.dropped->load(), 2u);
  EXPECT_EQ(stalled.frames->size(), kFrameQueueCapacity);

  // The queue is empty but every texture is still held by frames being encoded.
  Rig busy;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(busy.frame(20ms));
  // Holding the vector plays the part of a slow encoder: the queue has room again, but all four
  // slots stay in use, so the fifth frame finds no texture.
  auto in_encoder = busy.take_all();
  ASSERT_TRUE(busy.frame(20ms));
  EXPECT_EQ(busy.dropped->load(), 1u);
  EXPECT_EQ(busy.frames->size(), 0u);

  // The queue is full of frames of an older pool: the new texture is claimed, the offer is
  // refused, the frame is dropped and its texture freed again.
  Rig full;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(full.frame(20ms, 1280, 720));
  ASSERT_TRUE(full.frame(20ms, 1920, 1080));
  EXPECT_EQ(full.dropped->load(), 1u);
  // The four queued frames still hold their slots, but in the older pool. Zero here means that the
  // refused frame gave back the slot it had claimed in the new one.
  EXPECT_EQ(full.slots_in_use(), 0);
  EXPECT_EQ(full.control.halts, 0);
}

TEST(FrameHandler, TheStopFlagOrAGoneEncoderHaltsTheCaptureWithoutCopying) {
  Rig stopped;
  stopped.stop->store(true);
  ASSERT_TRUE(stopped.frame(20ms));
  EXPECT_EQ(stopped.control.halts, 1);
  // An empty pool shows that the stop flag is looked at before any texture is created. The call
  // still succeeds, since a requested stop is no error.
  EXPECT_TRUE(stopped.handler->pool().empty());
  EXPECT_EQ(stopped.frames->size(), 0u);

  Rig orphaned;
  ASSERT_TRUE(orphaned.frame(20ms));
  orphaned.frames.reset();  // the encoder worker dropped its receiver
  ASSERT_TRUE(orphaned.frame(20ms));
  EXPECT_EQ(orphaned.control.halts, 1);
  // A frame with nobody left to take it ends the capture and does not count as a drop; the counter
  // is for an encoder that is there but too slow.
  EXPECT_EQ(orphaned.dropped->load(), 0u);
}

TEST(FrameHandler, ANewFrameSizeRebuildsThePoolAndOldFramesStayValid) {
  Rig rig;
  ASSERT_TRUE(rig.frame(20ms, 1280, 720, 0x11));
  auto old_frames = rig.take_all();
  // A copy of the list, so the old slots can still be compared after the handler has replaced its
  // pool.
  const auto old_pool = rig.handler->pool();
  ASSERT_TRUE(rig.frame(20ms, 1920, 1080, 0x22));
  const auto& new_pool = rig.handler->pool();
  ASSERT_EQ(new_pool.size(), kPoolSize);
  for (const auto& slot : new_pool) {
    EXPECT_EQ(slot->texture->desc().width, 1920u);
    // Slots compare by identity, so a count of 0 means that none was carried over into the new
    // pool.
    EXPECT_EQ(std::count(old_pool.begin(), old_pool.end(), slot), 0);
  }
  // The old frame still holds its 1280x720 copy; releasing it leaves the new pool alone.
  EXPECT_EQ(old_frames[0].texture->desc().width, 1280u);
  EXPECT_EQ(std::to_integer<int>(old_frames[0].texture->memory().data[0]), 0x11);
  // The one slot in use belongs to the 1920x1080 frame waiting in the queue. It has to stay taken
  // when the older frame is released just below.
  EXPECT_EQ(rig.slots_in_use(), 1);
  old_frames.clear();
  EXPECT_EQ(rig.slots_in_use(), 1);
  // The same size again does not rebuild.
  ASSERT_TRUE(rig.frame(20ms, 1920, 1080));
  EXPECT_EQ(rig.handler->pool()[0], new_pool[0]);
}

TEST(FrameHandler, APoolTextureThatCannotBeCreatedEndsTheCaptureWithItsText) {
  struct Case {
    p::HResult code;
    std::string error;
  };
  // The last row injects S_OK: the call reports success but yields no texture, and the handler has
  // to notice the null itself.
  for (const auto& c : std::vector<Case>{
           {p::DXGI_ERROR_DEVICE_REMOVED,
            "WGC capture error: CreateTexture2D pool failed: The GPU device instance has been suspended. Use "
            "GetDeviceRemovedReason to determine the appropriate action. (0x887A0005)"},
           {p::E_OUTOFMEMORY,
            "WGC capture error: CreateTexture2D pool failed: Not enough memory resources are available to complete "
            "this operation. (0x8007000E)"},
           {p::S_OK, "WGC capture error: CreateTexture2D returned null GPU surface"},
       }) {
    Rig rig;
    // Made before the failure is injected, because this helper calls CreateTexture2D too and would
    // use up the single failure.
    auto frame = rig.texture(640, 360, 0);
    p::sim::inject_failure("CreateTexture2D", c.code, 1);
    auto result = rig.handler->on_frame_arrived(frame, rig.control);
    // Cleared before the assertions, since a failed ASSERT leaves the test at once and these tests
    // have no fixture that would clear it.
    p::sim::clear_failures();
    ASSERT_FALSE(result);
    EXPECT_EQ(display_replay_error(result.error()), c.error);
    EXPECT_EQ(rig.frames->size(), 0u);
  }
}

TEST(FrameHandler, CreationProtectsTheDeviceAndHandsItToTheEncoderOnce) {
  Rig rig;
  // The device is already waiting here because creating the handler in the rig's constructor sent
  // it.
  auto delivered = rig.device_out->try_recv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, rig.device);
  auto multithread = rig.device->query_multithread();
  EXPECT_TRUE((*multithread)->get_multithread_protected());

  // Injected only after the rig is built, as the rig creates a handler of its own and would have
  // met the failure instead.
  p::sim::inject_failure("QueryInterface(ID3D11Multithread)", p::E_NOINTERFACE, 1);
  auto [sender, receiver] = frame_queue();
  // The device sender is optional. This second context has none and shares the rig's counters,
  // flag and clock, but needs a new frame queue because the first sender was moved away.
  HandlerContext context{std::nullopt, rig.epoch, std::move(sender), rig.fps_cell, rig.dropped, rig.stop, &rig.clock};
  auto refused = CaptureHandler::create_capture_handler(context, rig.device, rig.device->get_immediate_context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_replay_error(refused.error()),
            "Hardware encoder initialization failed: ID3D11Multithread cast failed: No such interface supported "
            "(0x80004002)");
}

}  // namespace
}  // namespace orvex::replay::capture
