/*
 * Builds repeatable BGRA pictures for the converters: make_frames calls make_frame once per index
 * with a shift of 7 times that index, and the shift moves the blue gradient and seeds the noise.
 * Equal arguments therefore give equal pixels.
 */
#include "frames.hpp"

namespace orvex::bench {
namespace {

BgraFrame make_frame(std::uint32_t width, std::uint32_t height, std::uint32_t shift) {
  BgraFrame f{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint32_t noise = 0x12345678u + shift;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = f.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The cast wraps: at width 1920, x 1919 and shift 105 give 268, stored as 12.
      row[4 * x] = static_cast<std::uint8_t>((x + shift) * 255 / width);
      row[4 * x + 1] = static_cast<std::uint8_t>((y * 255 / height) ^ (noise >> 28));
      row[4 * x + 2] = static_cast<std::uint8_t>(noise >> 24);
      row[4 * x + 3] = 255;
    }
  }
  return f;
}

}  // namespace

std::vector<BgraFrame> make_frames(std::uint32_t width, std::uint32_t height, int count) {
  std::vector<BgraFrame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(make_frame(width, height, 7u * i));
  return frames;
}

}  // namespace orvex::bench
