#pragma once
// BGRA to NV12, the work of the video processor stand-in.
//
// Colour: BT.709 matrix, limited range (Y 16..235, Cb/Cr 16..240) from full-range 8-bit
// BGRA; alpha is ignored. Fixed point with 16-bit coefficients, rounded to nearest (within
// a few hundredths of a step of exact).
// Chroma siting: each Cb/Cr pair is the mean of its 2 x 2 block of pixels, so it sits at
// the centre of the block (horizontally and vertically between the luma samples).
// Scaling: bilinear on BGRA (pixel centres aligned, edges clamped; weights in 1/128,
// vertical pass then horizontal, each rounded to bytes), then the conversion above on the
// scaled pixels. A downscale by exactly 2 averages 2 x 2 blocks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvex::platform::sim {

struct BgraImage {
  const std::uint8_t* pixels = nullptr;
  std::size_t pitch = 0;  // bytes from one row to the next
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Nv12Image {
  std::uint8_t* y = nullptr;
  std::size_t y_pitch = 0;
  std::uint8_t* uv = nullptr;  // height / 2 rows of Cb,Cr pairs
  std::size_t uv_pitch = 0;
  std::uint32_t width = 0;  // even
  std::uint32_t height = 0;  // even
};

// Same-size conversion: `src` and `dst` have the same, even, width and height.
void bgra_to_nv12(const BgraImage& src, const Nv12Image& dst);

// Conversion with scaling from one fixed input size to one fixed output size. Holds the
// filter tables and row buffers, so converting a frame allocates nothing.
class Nv12Scaler {
 public:
  Nv12Scaler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
             std::uint32_t dst_height);

  std::uint32_t src_width() const { return src_w_; }
  std::uint32_t src_height() const { return src_h_; }
  std::uint32_t dst_width() const { return dst_w_; }
  std::uint32_t dst_height() const { return dst_h_; }

  // `src` and `dst` must have the sizes given at construction.
  void convert(const BgraImage& src, const Nv12Image& dst);

 private:
  struct Tap {
    std::uint32_t index;  // first source sample
    std::uint32_t weight;  // of the next sample, 0..128
  };
  void scale_row(const BgraImage& src, std::uint32_t dst_row, std::uint8_t* out);

  std::uint32_t src_w_, src_h_, dst_w_, dst_h_;
  std::vector<std::int32_t> x_index_;  // source column of each output column
  std::vector<std::uint32_t> x_weight_;
  std::vector<Tap> y_taps_;
  std::vector<std::uint32_t> blended_;  // one source row after the vertical pass, + slack
  std::vector<std::uint32_t> bgra_rows_;  // two scaled rows, fed to the conversion
};

}  // namespace orvex::platform::sim
