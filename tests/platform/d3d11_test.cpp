/*
 * Exercises the simulated Direct3D device through its public interface: texture creation and
 * layout, copying and mapping, injected failures, reference counting, device removal and locking
 * between threads. The fixture gives each test a fresh device, and tests ask that device for its
 * context or other interfaces. Texture creation answers in two layers: the outer result says
 * whether the call succeeded, and the reference inside it may still be null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/d3d11_support.hpp"
#include "platform/sim/d3d11_sim.hpp"
#include "platform/sim/faults.hpp"

namespace orvex::platform {
namespace {

using namespace orvex::test;
using d3d11::Format;
using d3d11::ObjectKind;
using d3d11::Usage;

class D3D11 : public ::testing::Test {
 protected:
  // Failures are injected into the simulator and not into one device, so unused ones would
  // otherwise hit the next test.
  void TearDown() override { sim::clear_failures(); }
  d3d11::Ref<d3d11::Device> device = make_device();
};

TEST_F(D3D11, TextureCreationValidatesLikeTheRuntime) {
  auto nv12 = [](std::uint32_t w, std::uint32_t h) { return texture_desc(w, h, Format::NV12); };
  // Takes the description by value, so a case changes its own copy and nothing else.
  auto with = [](d3d11::TextureDesc d, auto change) {
    change(d);
    return d;
  };
  // Odd sizes pass for BGRA but not for NV12, whose chroma plane has half the width and height.
  // The size limit is 16384, so 16385 is the first width refused.
  struct Case {
    const char* name;
    d3d11::TextureDesc desc;
    bool ok;
  } cases[] = {
      {"bgra", texture_desc(1279, 719), true},
      {"nv12 even", nv12(1920, 1080), true},
      {"nv12 odd width", nv12(1279, 720), false},
      {"nv12 odd height", nv12(1280, 719), false},
      {"zero width", texture_desc(0, 16), false},
      {"too large", texture_desc(16385, 16), false},
      {"unknown format", with(texture_desc(16, 16), [](auto& d) { d.format = Format::Unknown; }), false},
      {"mip chain", with(texture_desc(16, 16), [](auto& d) { d.mip_levels = 0; }), false},
      {"multisampled", with(texture_desc(16, 16), [](auto& d) { d.sample_count = 4; }), false},
      {"default with cpu access",
       with(texture_desc(16, 16), [](auto& d) { d.cpu_access_flags = d3d11::cpu_access::read; }), false},
      {"staging with bind flags",
       with(texture_desc(16, 16),
            [](auto& d) {
              // The base description keeps its bind flags here. The accepted staging case further
              // down differs only in clearing them, so the flags alone cause this refusal.
              d.usage = Usage::Staging;
              d.cpu_access_flags = d3d11::cpu_access::read;
            }),
       false},
      {"staging", with(texture_desc(16, 16),
                       [](auto& d) {
                         d.usage = Usage::Staging;
                         d.bind_flags = 0;
                         d.cpu_access_flags = d3d11::cpu_access::read;
                       }),
       true},
      {"immutable without data", with(texture_desc(16, 16), [](auto& d) { d.usage = Usage::Immutable; }),
       false},
  };
  for (const auto& c : cases) {
    auto texture = device->create_texture_2d(c.desc);
    EXPECT_EQ(texture.has_value(), c.ok) << c.name;
    // error() may be read only when there is no value, so a bad description that was wrongly
    // accepted is reported above and skipped here.
    if (!c.ok && !texture) {
      EXPECT_EQ(texture.error(), E_INVALIDARG) << c.name;
    }
  }
}

TEST_F(D3D11, Nv12MemoryHoldsTheYPlaneThenInterleavedChroma) {
  auto texture = device->create_texture_2d(texture_desc(100, 50, Format::NV12));
  ASSERT_TRUE(texture);
  auto m = (*texture)->memory();
  // A row needs 100 bytes, one per luma pixel, and the pitch is a multiple of 64, so it is at
  // least 128.
  EXPECT_GE(m.row_pitch, 100u);
  EXPECT_EQ(m.row_pitch % 64, 0u);
  EXPECT_EQ(m.uv, m.data + std::size_t{m.row_pitch} * 50);
  // 50 luma rows are followed by 25 chroma rows of the same pitch, which makes 75.
  EXPECT_EQ(m.size, std::size_t{m.row_pitch} * 75);
}

TEST_F(D3D11, CopyResourceCopiesPixelsAndIgnoresMismatchedTextures) {
  auto src = solid_texture(*device, 33, 7, {1, 2, 3});
  auto dst = solid_texture(*device, 33, 7, {0, 0, 0});
  auto other = solid_texture(*device, 32, 7, {9, 9, 9});
  auto context = device->get_immediate_context();
  context->copy_resource(*dst, *src);
  context->copy_resource(*other, *src);  // size differs: nothing happens

  auto row = [](d3d11::Texture2D& t, std::uint32_t y) {
    auto m = t.memory();
    return reinterpret_cast<const std::uint8_t*>(m.data + std::size_t{y} * m.row_pitch);
  };
  // Byte 32 * 4 + 2 is the red value of the last pixel in the last row, so the copy has to reach
  // the far corner of the texture.
  EXPECT_EQ(row(*dst, 6)[32 * 4 + 2], 3);
  EXPECT_EQ(row(*other, 0)[0], 9);
}

TEST_F(D3D11, StagingTexturesMapForReadingOnce) {
  auto desc = texture_desc(8, 8);
  desc.usage = Usage::Staging;
  desc.bind_flags = 0;
  desc.cpu_access_flags = d3d11::cpu_access::read;
  auto staging = device->create_texture_2d(desc);
  auto frame = solid_texture(*device, 8, 8, {10, 20, 30});
  auto context = device->get_immediate_context();
  context->copy_resource(**staging, *frame);

  auto mapped = context->map(**staging, d3d11::MapType::Read);
  ASSERT_TRUE(mapped);
  // Byte 4 * 7 + 1 is the green value of the eighth pixel in the first row, and the frame was
  // filled with green 20.
  EXPECT_EQ(static_cast<int>(mapped->data[4 * 7 + 1]), 20);
  EXPECT_EQ(context->map(**staging, d3d11::MapType::Read).error(), DXGI_ERROR_INVALID_CALL);
  context->unmap(**staging);
  EXPECT_TRUE(context->map(**staging, d3d11::MapType::Read));
  // The texture is still mapped from the line before. Getting E_INVALIDARG and not
  // DXGI_ERROR_INVALID_CALL shows that the access flags are checked before the mapped state.
  EXPECT_EQ(context->map(**staging, d3d11::MapType::Write).error(), E_INVALIDARG);  // no write access
  EXPECT_EQ(context->map(*frame, d3d11::MapType::Read).error(), E_INVALIDARG);  // default usage
}

TEST_F(D3D11, InjectedFailuresComeBeforeTheWork) {
  // Failures for one call name queue up and are used in order: the first creation takes the error,
  // the second takes S_OK, and the third finds the queue empty and works normally.
  sim::inject_failure("CreateTexture2D", DXGI_ERROR_DEVICE_REMOVED, 1);
  sim::inject_failure("CreateTexture2D", S_OK, 1);
  auto first = device->create_texture_2d(texture_desc(16, 16));
  auto second = device->create_texture_2d(texture_desc(16, 16));
  auto third = device->create_texture_2d(texture_desc(16, 16));
  EXPECT_EQ(first.error(), DXGI_ERROR_DEVICE_REMOVED);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // success without a texture
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST_F(D3D11, ReferencesKeepObjectsAliveAndLiveCountsFollowThem) {
  auto before = LiveCounts::now();
  {
    auto texture = solid_texture(*device, 4, 4, {0, 0, 0});
    EXPECT_EQ(texture->ref_count(), 1u);
    auto copy = texture;
    EXPECT_EQ(texture->ref_count(), 2u);
    auto moved = std::move(copy);
    EXPECT_EQ(texture->ref_count(), 2u);
    // Live counts follow objects and not references: two references exist here, yet the count
    // rises by one.
    EXPECT_EQ(LiveCounts::now()[ObjectKind::Texture2D], before[ObjectKind::Texture2D] + 1);
    // The resource is the same object seen through another interface, so it adds a reference, the
    // third, and no new object.
    auto resource = texture->query_resource();
    EXPECT_EQ(resource->get(), texture.get());
    EXPECT_EQ(texture->ref_count(), 3u);
  }
  EXPECT_EQ(LiveCounts::now(), before);
}

TEST_F(D3D11, TheImmediateContextIsOneObjectThatKeepsTheDeviceAlive) {
  auto before = LiveCounts::now();
  auto a = device->get_immediate_context();
  auto b = device->get_immediate_context();
  EXPECT_EQ(a.get(), b.get());
  // Drops the fixture's own reference, which leaves the context as the holder of the device.
  device.reset();
  EXPECT_EQ(LiveCounts::now()[ObjectKind::Device], before[ObjectKind::Device]);  // still held
  a.reset();
  b.reset();
  // The earlier snapshot included the fixture's device, so its release shows as one less than
  // before.
  EXPECT_EQ(LiveCounts::now()[ObjectKind::Device], before[ObjectKind::Device] - 1);
  // That snapshot was taken before the context was asked for, so a context nobody holds is not
  // counted as alive.
  EXPECT_EQ(LiveCounts::now()[ObjectKind::DeviceContext], before[ObjectKind::DeviceContext]);
}

TEST_F(D3D11, ARemovedDeviceFailsEveryCallWithItsReason) {
  auto context = device->get_immediate_context();
  auto staging_desc = texture_desc(4, 4);
  staging_desc.usage = Usage::Staging;
  staging_desc.bind_flags = 0;
  staging_desc.cpu_access_flags = d3d11::cpu_access::read;
  // Made before the removal, because creation fails afterwards and map needs a texture to be
  // called on.
  auto staging = device->create_texture_2d(staging_desc);
  EXPECT_EQ(device->get_device_removed_reason(), S_OK);

  sim::remove_device(*device, DXGI_ERROR_DEVICE_RESET);
  EXPECT_EQ(device->get_device_removed_reason(), DXGI_ERROR_DEVICE_RESET);
  EXPECT_EQ(device->create_texture_2d(texture_desc(4, 4)).error(), DXGI_ERROR_DEVICE_RESET);
  EXPECT_EQ(context->map(**staging, d3d11::MapType::Read).error(), DXGI_ERROR_DEVICE_RESET);
  // Asking for the video interface still succeeds on a removed device; creating something through
  // it is what reports the reason.
  auto video = device->query_video_device();
  ASSERT_TRUE(video);
  d3d11::VideoProcessorContentDesc content{};
  content.input_width = content.output_width = 16;
  content.input_height = content.output_height = 16;
  EXPECT_EQ((*video)->create_video_processor_enumerator(content).error(), DXGI_ERROR_DEVICE_RESET);
}

TEST_F(D3D11, AnAdapterWithoutVideoProcessingOffersNoVideoInterfaces) {
  auto plain = make_device(false);
  EXPECT_EQ(plain->query_video_device().error(), E_NOINTERFACE);
  EXPECT_EQ(plain->get_immediate_context()->query_video_context().error(), E_NOINTERFACE);
}

// Two threads copying large textures on one context at the same time.
std::uint64_t concurrent_copies(d3d11::Device& device, std::chrono::milliseconds at_most) {
  auto context = device.get_immediate_context();
  // Each texture holds 2048 * 1024 * 4 bytes, 8 MiB, so a copy lasts long enough for the threads
  // to overlap. Each thread has its own pair, which leaves the context as the thing they contend
  // for.
  auto a = solid_texture(device, 2048, 1024, {1, 1, 1}), b = solid_texture(device, 2048, 1024, {2, 2, 2});
  auto c = solid_texture(device, 2048, 1024, {3, 3, 3}), d = solid_texture(device, 2048, 1024, {4, 4, 4});
  auto until = std::chrono::steady_clock::now() + at_most;
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) context->copy_resource(*c, *d);
  });
  // Ends at the first overlap counted or at the time limit. A protected device therefore uses up
  // the whole time, while an unprotected one can finish early.
  while (std::chrono::steady_clock::now() < until && sim::unprotected_concurrent_calls(device) == 0) {
    context->copy_resource(*a, *b);
  }
  // Must be set before the join, or the other thread would copy for ever.
  done = true;
  other.join();
  return sim::unprotected_concurrent_calls(device);
}

TEST_F(D3D11, MultithreadProtectionSerialisesTheContextAndItsAbsenceIsCounted) {
  auto multithread = device->query_multithread();
  ASSERT_TRUE(multithread);
  // The setter returns the previous state, which is false on a new device.
  EXPECT_FALSE((*multithread)->set_multithread_protected(true));
  EXPECT_TRUE((*multithread)->get_multithread_protected());
  EXPECT_EQ(concurrent_copies(*device, std::chrono::milliseconds(300)), 0u);

  auto unprotected = make_device();
  EXPECT_GT(concurrent_copies(*unprotected, std::chrono::seconds(10)), 0u);
}

}  // namespace
}  // namespace orvex::platform
