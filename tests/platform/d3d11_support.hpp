/*
 * Builds devices, texture descriptions and filled textures for tests, and takes snapshots of how
 * many objects are alive. The texture filler builds its description with the helper above it and
 * writes pixels straight into the texture's memory, without a context.
 */
#pragma once
// Small helpers for tests of the Direct3D stand-in and its users.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/d3d11.hpp"

namespace orvex::test {

namespace d3d11 = platform::d3d11;

inline d3d11::Ref<d3d11::Device> make_device(bool video = true) {
  d3d11::AdapterInfo adapter{"NVIDIA GeForce RTX 3070", 0x10DE, video};
  auto device = d3d11::create_device(adapter);
  EXPECT_TRUE(device && *device);
  // The expectation above does not stop the test, so a failed call still has to return something,
  // here null.
  return device ? std::move(*device) : nullptr;
}

inline d3d11::TextureDesc texture_desc(std::uint32_t w, std::uint32_t h,
                                       d3d11::Format format = d3d11::Format::B8G8R8A8_UNorm) {
  d3d11::TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = format;
  d.bind_flags = d3d11::bind::render_target | d3d11::bind::shader_resource;
  return d;
}

// A B8G8R8A8 texture filled with one colour (b, g, r).
inline d3d11::Ref<d3d11::Texture2D> solid_texture(d3d11::Device& device, std::uint32_t w,
                                                  std::uint32_t h, std::array<std::uint8_t, 3> bgr) {
  auto texture = device.create_texture_2d(texture_desc(w, h));
  EXPECT_TRUE(texture && *texture);
  auto m = (*texture)->memory();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows lie row_pitch bytes apart, which may be more than 4 * w, so the pitch sets the
      // offset: pixel x = 2, y = 1 starts at row_pitch + 8.
      std::byte* p = m.data + std::size_t{y} * m.row_pitch + 4 * std::size_t{x};
      std::uint8_t pixel[4] = {bgr[0], bgr[1], bgr[2], 255};
      std::memcpy(p, pixel, 4);
    }
  }
  return std::move(*texture);
}

// Live objects of every kind, to compare before and after.
struct LiveCounts {
  std::array<std::int64_t, d3d11::kObjectKindCount> n{};

  static LiveCounts now() {
    LiveCounts c;
    // Walks the kinds by number, so they must run from 0 without gaps.
    for (std::size_t k = 0; k < d3d11::kObjectKindCount; ++k) {
      c.n[k] = d3d11::live_objects(static_cast<d3d11::ObjectKind>(k));
    }
    return c;
  }
  std::int64_t operator[](d3d11::ObjectKind kind) const { return n[static_cast<std::size_t>(kind)]; }
  bool operator==(const LiveCounts&) const = default;
};

}  // namespace orvex::test
