#pragma once
// Frames for the conversion benchmarks: BGRA pictures with gradients and noise, and NV12
// buffers to convert them into. The same frames go to every converter measured.
#include <cstdint>
#include <vector>

#include "platform/sim/nv12_convert.hpp"

namespace orvex::bench {

struct BgraFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // rows of 4 × width bytes, no padding

  platform::sim::BgraImage image() const { return {pixels.data(), width * 4u, width, height}; }
};

struct Nv12Frame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;  // Y plane, then the UV plane, pitch = width

  explicit Nv12Frame(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), bytes(std::size_t{w} * h * 3 / 2) {}
  std::uint8_t* y() { return bytes.data(); }
  std::uint8_t* uv() { return bytes.data() + std::size_t{width} * height; }
  platform::sim::Nv12Image image() { return {y(), width, uv(), width, width, height}; }
};

// `count` different frames of one size; frame i is a shifted copy of the pattern.
std::vector<BgraFrame> make_frames(std::uint32_t width, std::uint32_t height, int count);

}  // namespace orvex::bench
