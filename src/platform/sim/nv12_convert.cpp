#include "platform/sim/nv12_convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/sim/nv12_rows.hpp"

namespace orvex::platform::sim {
namespace {

// Source position of each destination sample, pixel centres aligned, edges clamped;
// weights of the following sample in 1/128.
std::vector<std::uint32_t> taps_for(std::uint32_t src, std::uint32_t dst, bool weights) {
  std::vector<std::uint32_t> out(dst);
  double step = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double pos = std::clamp((i + 0.5) * step - 0.5, 0.0, static_cast<double>(src - 1));
    auto index = static_cast<std::uint32_t>(pos);
    auto w = static_cast<std::uint32_t>(std::lround((pos - index) * 128));
    if (w == 128) {  // rounds onto the next sample
      ++index;
      w = 0;
    }
    out[i] = weights ? w : std::min(index, src - 1);
  }
  return out;
}

}  // namespace

void bgra_to_nv12(const BgraImage& src, const Nv12Image& dst) {
  for (std::uint32_t row = 0; row + 1 < dst.height; row += 2) {
    const std::uint8_t* p0 = src.pixels + row * src.pitch;
    rows::bgra_to_nv12(p0, p0 + src.pitch, dst.y + row * dst.y_pitch,
                       dst.y + (row + 1) * dst.y_pitch, dst.uv + (row / 2) * dst.uv_pitch,
                       dst.width);
  }
}

Nv12Scaler::Nv12Scaler(std::uint32_t src_width, std::uint32_t src_height,
                       std::uint32_t dst_width, std::uint32_t dst_height)
    : src_w_(src_width), src_h_(src_height), dst_w_(dst_width), dst_h_(dst_height) {
  auto xi = taps_for(src_w_, dst_w_, false), xw = taps_for(src_w_, dst_w_, true);
  auto yi = taps_for(src_h_, dst_h_, false), yw = taps_for(src_h_, dst_h_, true);
  x_index_.assign(xi.begin(), xi.end());
  x_weight_ = std::move(xw);
  for (std::uint32_t i = 0; i < dst_h_; ++i) y_taps_.push_back({yi[i], yw[i]});
  blended_.resize(std::size_t{src_w_} + rows::kScaleRowSlack);
  bgra_rows_.resize(std::size_t{dst_w_} * 2);
}

// One output row: the vertical pass over the whole source row, then the horizontal pass in
// slices. Between slices it asks for the source rows of the next output row, a slice at a
// time, so they arrive from memory while this row is filtered rather than when the next
// vertical pass waits for them.
void Nv12Scaler::scale_row(const BgraImage& src, std::uint32_t dst_row, std::uint8_t* out) {
  const std::uint8_t* r0 = src.pixels + y_taps_[dst_row].index * src.pitch;
  const std::uint8_t* r1 = src.pixels + std::min(y_taps_[dst_row].index + 1, src_h_ - 1) * src.pitch;
  auto* blended = reinterpret_cast<std::uint8_t*>(blended_.data());
  const std::size_t bytes = std::size_t{src_w_} * 4;
  rows::blend_rows(r0, r1, y_taps_[dst_row].weight, blended, bytes);
  blended_[src_w_] = blended_[src_w_ - 1];
  const std::uint8_t* next[2] = {nullptr, nullptr};
  if (dst_row + 1 < dst_h_) {
    const std::uint32_t first = y_taps_[dst_row + 1].index;
    next[0] = src.pixels + first * src.pitch;
    next[1] = src.pixels + std::min(first + 1, src_h_ - 1) * src.pitch;
  }
  constexpr std::uint32_t kSlices = 8;
  for (std::uint32_t k = 0; k < kSlices; ++k) {
    for (const std::uint8_t* row : next) {
      if (row == nullptr) continue;
      for (std::size_t at = k * bytes / kSlices; at < (k + 1) * bytes / kSlices; at += 64)
        __builtin_prefetch(row + at, 0, 3);
    }
    const std::uint32_t x0 = k * dst_w_ / kSlices, x1 = (k + 1) * dst_w_ / kSlices;
    rows::scale_row(blended_.data(), x_index_.data() + x0, x_weight_.data() + x0,
                    reinterpret_cast<std::uint32_t*>(out) + x0, x1 - x0);
  }
}

void Nv12Scaler::convert(const BgraImage& src, const Nv12Image& dst) {
  if (src_w_ == dst_w_ && src_h_ == dst_h_) {
    bgra_to_nv12(src, dst);
    return;
  }
  auto* row0 = reinterpret_cast<std::uint8_t*>(bgra_rows_.data());
  auto* row1 = reinterpret_cast<std::uint8_t*>(bgra_rows_.data() + dst_w_);
  for (std::uint32_t row = 0; row + 1 < dst_h_; row += 2) {
    scale_row(src, row, row0);
    scale_row(src, row + 1, row1);
    rows::bgra_to_nv12(row0, row1, dst.y + row * dst.y_pitch, dst.y + (row + 1) * dst.y_pitch,
                       dst.uv + (row / 2) * dst.uv_pitch, dst_w_);
  }
}

}  // namespace orvex::platform::sim
