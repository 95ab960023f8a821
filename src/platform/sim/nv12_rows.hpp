#pragma once
// The row loops of the BGRA to NV12 conversion, built for each SIMD instruction set the
// processor may have and picked at run time (Highway's dynamic dispatch).
#include <cstddef>
#include <cstdint>

namespace orvex::platform::sim::rows {

// Two rows of `width` BGRA pixels (width even) to two rows of Y and one row of Cb,Cr pairs.
void bgra_to_nv12(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* y0,
                  std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width);

// out[i] = round((r0[i] × (128 − weight) + r1[i] × weight) / 128) for `count` bytes
// (the vertical half of the bilinear filter); weight 0..128.
void blend_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t weight,
                std::uint8_t* out, std::size_t count);

// Pixels `src` must hold past the last one a scale_row index names: the vector loop reads
// whole vectors of source pixels.
inline constexpr std::size_t kScaleRowSlack = 64;

// The horizontal half: out[x] blends BGRA pixels src[index[x]] and src[index[x] + 1] with
// weight[x] / 128 of the second, rounded. `index` never decreases (as in any scale); `src`
// holds kScaleRowSlack pixels past the last index, the first of them a copy of the last.
void scale_row(const std::uint32_t* src, const std::int32_t* index, const std::uint32_t* weight,
               std::uint32_t* out, std::size_t count);

// The same conversion, one pixel pair at a time with the same arithmetic: the reference
// the vector code is tested against and the loop for widths below one vector.
void bgra_to_nv12_scalar(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* y0,
                         std::uint8_t* y1, std::uint8_t* uv, std::uint32_t begin,
                         std::uint32_t end);

}  // namespace orvex::platform::sim::rows
