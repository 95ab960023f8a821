// Row loops of the BGRA to NV12 conversion. This file is compiled once per SIMD target
// by Highway (foreach_target.h re-includes it); the exported entry points pick the best
// one the processor supports on first call.
//
// Arithmetic, identical on every target and in the scalar loop: 16-bit lanes, results in
// 1/256 steps. A channel value v (or a 4-pixel sum s) is placed in the top bits of a lane
// (v << 8, s << 6) and multiplied by a coefficient scaled by 65536, keeping the high half
// of the product (floor). Luma: Y = (16·256 + 129 + Σ) >> 8. Chroma: the positive term
// minus the two negative ones around 128·256 + 128, then >> 8. Each chroma row sums to
// zero, so greys give exactly 128.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/sim/nv12_rows.cpp"
#include <hwy/foreach_target.h>  // NOLINT: must come before highway.h
#include <hwy/highway.h>

#include "platform/sim/nv12_rows.hpp"

#ifndef ORVEX_NV12_COEFFICIENTS
#define ORVEX_NV12_COEFFICIENTS
namespace orvex::platform::sim::rows::coef {
// BT.709 (Kr 0.2126, Kb 0.0722), full-range RGB to limited range, ×65536.
inline constexpr std::uint16_t yr = 11966, yg = 40254, yb = 4064;
inline constexpr std::uint16_t ur = 6596, ug = 22188, ub = 28784;  // Cb = ub·B − ur·R − ug·G
inline constexpr std::uint16_t vr = 28784, vg = 26145, vb = 2639;  // Cr = vr·R − vg·G − vb·B
inline constexpr std::uint16_t y_bias = 16 * 256 + 128 + 1;  // +1: the three floors lose 1.5/256
inline constexpr std::uint16_t c_bias = 128 * 256 + 128;
}  // namespace orvex::platform::sim::rows::coef

namespace orvex::platform::sim::rows {
// Vertical half of the bilinear filter: (a·(128 − w) + b·w + 64) >> 7, at most 32704.
inline void blend_rows_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t weight,
                              std::uint8_t* out, std::size_t begin, std::size_t count) {
  for (std::size_t i = begin; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>((r0[i] * (128 - weight) + r1[i] * weight + 64) >> 7);
  }
}

// Horizontal half: output pixel x blends source pixels index[x] and index[x] + 1, two
// channels at a time in one 32-bit word (B and R, then G and A, 16 bits apart).
inline std::uint32_t blend_pixels(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  constexpr std::uint32_t m = 0x00FF00FFu, round = 0x00400040u;
  std::uint32_t br = (a & m) * (128 - w) + (b & m) * w + round;
  std::uint32_t ga = ((a >> 8) & m) * (128 - w) + ((b >> 8) & m) * w + round;
  return ((br >> 7) & m) | (((ga >> 7) & m) << 8);
}

inline void scale_row_scalar(const std::uint32_t* src, const std::int32_t* index,
                             const std::uint32_t* weight, std::uint32_t* out, std::size_t begin,
                             std::size_t count) {
  for (std::size_t x = begin; x < count; ++x) {
    out[x] = blend_pixels(src[index[x]], src[index[x] + 1], weight[x]);
  }
}
}  // namespace orvex::platform::sim::rows
#endif

HWY_BEFORE_NAMESPACE();
namespace orvex::platform::sim::rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane cannot hold the 16-bit view of the bytes: the plain loops serve this target.
void BgraToNv12(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* y0,
                std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width) {
  bgra_to_nv12_scalar(p0, p1, y0, y1, uv, 0, width);
}

void BlendRows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t weight,
               std::uint8_t* out, std::size_t count) {
  blend_rows_scalar(r0, r1, weight, out, 0, count);
}

void ScaleRow(const std::uint32_t* src, const std::int32_t* index, const std::uint32_t* weight,
              std::uint32_t* out, std::size_t count) {
  scale_row_scalar(src, index, weight, out, 0, count);
}
#else
using D8 = hn::ScalableTag<std::uint8_t>;
using D16 = hn::Repartition<std::uint16_t, D8>;
using V16 = hn::Vec<D16>;

// Luma ×256 of the pixels whose channels sit in the top byte of each lane.
HWY_INLINE V16 luma(D16 d, V16 b, V16 g, V16 r) {
  V16 sum = hn::Add(hn::MulHigh(r, hn::Set(d, coef::yr)), hn::MulHigh(g, hn::Set(d, coef::yg)));
  sum = hn::Add(sum, hn::MulHigh(b, hn::Set(d, coef::yb)));
  return hn::Add(sum, hn::Set(d, coef::y_bias));
}

// One row of luma: even pixels end in the low byte of each lane, odd ones in the high.
HWY_INLINE void luma_row(D8 d8, D16 d16, hn::Vec<D8> b, hn::Vec<D8> g, hn::Vec<D8> r,
                         std::uint8_t* HWY_RESTRICT y) {
  V16 b16 = hn::BitCast(d16, b), g16 = hn::BitCast(d16, g), r16 = hn::BitCast(d16, r);
  V16 high = hn::Set(d16, 0xFF00);
  V16 even = luma(d16, hn::ShiftLeft<8>(b16), hn::ShiftLeft<8>(g16), hn::ShiftLeft<8>(r16));
  V16 odd = luma(d16, hn::And(b16, high), hn::And(g16, high), hn::And(r16, high));
  hn::StoreU(hn::BitCast(d8, hn::Or(hn::ShiftRight<8>(even), hn::And(odd, high))), d8, y);
}

// Sums of horizontal pixel pairs of one channel, in 16-bit lanes.
HWY_INLINE V16 pair_sums(D16 d16, hn::Vec<D8> c) {
  V16 c16 = hn::BitCast(d16, c);
  return hn::Add(hn::And(c16, hn::Set(d16, 0x00FF)), hn::ShiftRight<8>(c16));
}

HWY_INLINE V16 chroma(D16 d, V16 pos, std::uint16_t cp, V16 n1, std::uint16_t c1, V16 n2,
                      std::uint16_t c2) {
  V16 sum = hn::Add(hn::Set(d, coef::c_bias), hn::MulHigh(pos, hn::Set(d, cp)));
  sum = hn::Sub(sum, hn::MulHigh(n1, hn::Set(d, c1)));
  return hn::Sub(sum, hn::MulHigh(n2, hn::Set(d, c2)));
}

// Lanes(d8) pixels of two rows starting at pixel x.
HWY_INLINE void block(D8 d8, D16 d16, const std::uint8_t* HWY_RESTRICT p0,
                      const std::uint8_t* HWY_RESTRICT p1, std::uint8_t* HWY_RESTRICT y0,
                      std::uint8_t* HWY_RESTRICT y1, std::uint8_t* HWY_RESTRICT uv, std::size_t x) {
  hn::Vec<D8> b0, g0, r0, a0, b1, g1, r1, a1;
  hn::LoadInterleaved4(d8, p0 + 4 * x, b0, g0, r0, a0);
  hn::LoadInterleaved4(d8, p1 + 4 * x, b1, g1, r1, a1);
  luma_row(d8, d16, b0, g0, r0, y0 + x);
  luma_row(d8, d16, b1, g1, r1, y1 + x);
  // 4-pixel sums (at most 1020) moved to the top bits: << 6.
  V16 sb = hn::ShiftLeft<6>(hn::Add(pair_sums(d16, b0), pair_sums(d16, b1)));
  V16 sg = hn::ShiftLeft<6>(hn::Add(pair_sums(d16, g0), pair_sums(d16, g1)));
  V16 sr = hn::ShiftLeft<6>(hn::Add(pair_sums(d16, r0), pair_sums(d16, r1)));
  V16 u = chroma(d16, sb, coef::ub, sr, coef::ur, sg, coef::ug);
  V16 v = chroma(d16, sr, coef::vr, sg, coef::vg, sb, coef::vb);
  V16 pairs = hn::Or(hn::ShiftRight<8>(u), hn::And(v, hn::Set(d16, 0xFF00)));
  hn::StoreU(hn::BitCast(d8, pairs), d8, uv + x);
}

void BgraToNv12(const std::uint8_t* HWY_RESTRICT p0, const std::uint8_t* HWY_RESTRICT p1,
                std::uint8_t* HWY_RESTRICT y0, std::uint8_t* HWY_RESTRICT y1,
                std::uint8_t* HWY_RESTRICT uv, std::uint32_t width) {
  const D8 d8;
  const D16 d16;
  const std::size_t n = hn::Lanes(d8);
  if (width < n) {
    bgra_to_nv12_scalar(p0, p1, y0, y1, uv, 0, width);
    return;
  }
  std::size_t x = 0;
  for (; x + n <= width; x += n) block(d8, d16, p0, p1, y0, y1, uv, x);
  // The last block overlaps the one before; n and width are even, so pairs stay aligned.
  if (x < width) block(d8, d16, p0, p1, y0, y1, uv, width - n);
}

// The vertical blend as a + round((b - a) · w / 128): with w · 256 as the factor,
// MulFixedPoint15 gives exactly floor(((b - a) · w + 64) / 128), and adding a to that equals
// the formula above. Even bytes are blended in the low half of each 16-bit lane, odd bytes
// in the high half, so no lane is widened or narrowed.
void BlendRows(const std::uint8_t* HWY_RESTRICT r0, const std::uint8_t* HWY_RESTRICT r1,
               std::uint32_t weight, std::uint8_t* HWY_RESTRICT out, std::size_t count) {
  if (weight == 128) return BlendRows(r1, r0, 0, out, count);  // 128 · 256 overflows a lane
  const D8 d8;
  const D16 d16;
  const hn::RebindToSigned<D16> di16;
  const std::size_t n = hn::Lanes(d8);
  const auto factor = hn::Set(di16, static_cast<std::int16_t>(weight << 8));
  const auto blend = [&](V16 a, V16 b) {
    const auto step = hn::MulFixedPoint15(hn::BitCast(di16, hn::Sub(b, a)), factor);
    return hn::Add(a, hn::BitCast(d16, step));
  };
  const auto low = hn::Set(d16, 0x00FF);
  std::size_t i = 0;
  for (; i + n <= count; i += n) {
    const V16 a = hn::BitCast(d16, hn::LoadU(d8, r0 + i)), b = hn::BitCast(d16, hn::LoadU(d8, r1 + i));
    const V16 even = blend(hn::And(a, low), hn::And(b, low));
    const V16 odd = blend(hn::ShiftRight<8>(a), hn::ShiftRight<8>(b));
    hn::StoreU(hn::BitCast(d8, hn::Or(even, hn::ShiftLeft<8>(odd))), d8, out + i);
  }
  blend_rows_scalar(r0, r1, weight, out, i, count);
}

using D32 = hn::ScalableTag<std::uint32_t>;
using V32 = hn::Vec<D32>;

// The source pairs of half a vector of output pixels starting at `index`: the first pixel
// of each pair in the lower half, the second in the upper half, picked by one lane lookup
// from the vector of source pixels starting at index[0]. The caller has checked that the
// last pair ends within that vector.
HWY_INLINE V32 source_pairs(D32 d, const std::uint32_t* HWY_RESTRICT src,
                            const std::int32_t* HWY_RESTRICT index) {
  const hn::Half<hn::RebindToSigned<D32>> dhi;
  const hn::RebindToSigned<D32> di;
  const auto first = hn::LoadU(dhi, index);
  const auto at = hn::Sub(first, hn::Set(dhi, index[0]));
  const auto lanes = hn::Combine(di, hn::Add(at, hn::Set(dhi, 1)), at);
  return hn::TableLookupLanes(hn::LoadU(d, src + index[0]), hn::IndicesFromVec(d, lanes));
}

// The weights for source_pairs: 128 - w for the lower half, w for the upper one, each in
// both 16-bit halves of a lane (B and R, or G and A, are multiplied together).
HWY_INLINE V32 pair_weights(D32 d, const std::uint32_t* HWY_RESTRICT weight) {
  const hn::Half<D32> dh;
  const auto w = hn::LoadU(dh, weight);
  const auto both = hn::Or(w, hn::ShiftLeft<16>(w));
  return hn::Combine(d, both, hn::Sub(hn::Set(dh, 0x00800080u), both));
}

// One vector of output pixels from two halves of source pairs: each product's halves summed,
// rounded and brought back to bytes, 16-bit lanes throughout (at most 255 · 128 + 64).
HWY_INLINE V32 blend_pairs(D32 d, V32 lo, V32 lo_w, V32 hi, V32 hi_w) {
  const hn::Repartition<std::uint16_t, D32> d16;
  const auto m = hn::Set(d16, 0x00FF), round = hn::Set(d16, 64);
  const auto weigh = [&](V32 v, V32 w, auto channels) {
    return hn::Mul(hn::And(channels(hn::BitCast(d16, v)), m), hn::BitCast(d16, w));
  };
  const auto low = [](auto v) { return v; };
  const auto high = [](auto v) { return hn::ShiftRight<8>(v); };
  const auto br_lo = weigh(lo, lo_w, low), br_hi = weigh(hi, hi_w, low);
  const auto ga_lo = weigh(lo, lo_w, high), ga_hi = weigh(hi, hi_w, high);
  auto br = hn::Add(hn::ConcatLowerLower(d16, br_hi, br_lo), hn::ConcatUpperUpper(d16, br_hi, br_lo));
  auto ga = hn::Add(hn::ConcatLowerLower(d16, ga_hi, ga_lo), hn::ConcatUpperUpper(d16, ga_hi, ga_lo));
  br = hn::ShiftRight<7>(hn::Add(br, round));
  ga = hn::ShiftLeft<8>(hn::ShiftRight<7>(hn::Add(ga, round)));
  return hn::BitCast(d, hn::Or(br, ga));
}

void ScaleRow(const std::uint32_t* HWY_RESTRICT src, const std::int32_t* HWY_RESTRICT index,
              const std::uint32_t* HWY_RESTRICT weight, std::uint32_t* HWY_RESTRICT out,
              std::size_t count) {
  const D32 d;
  const std::size_t n = hn::Lanes(d), h = n / 2;
  const auto fits = [&](std::size_t x) {
    return index[x + h - 1] + 1 - index[x] < static_cast<std::int32_t>(n);
  };
  std::size_t x = 0;
  for (; x + n <= count; x += n) {
    if (!fits(x) || !fits(x + h)) {  // shrinking by more than 2: this block pixel by pixel
      scale_row_scalar(src, index, weight, out, x, x + n);
      continue;
    }
    const V32 lo = source_pairs(d, src, index + x), hi = source_pairs(d, src, index + x + h);
    hn::StoreU(blend_pairs(d, lo, pair_weights(d, weight + x), hi, pair_weights(d, weight + x + h)),
               d, out + x);
  }
  scale_row_scalar(src, index, weight, out, x, count);
}
#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace orvex::platform::sim::rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvex::platform::sim::rows {

HWY_EXPORT(BgraToNv12);
HWY_EXPORT(BlendRows);
HWY_EXPORT(ScaleRow);

void scale_row(const std::uint32_t* src, const std::int32_t* index, const std::uint32_t* weight,
               std::uint32_t* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(ScaleRow)(src, index, weight, out, count);
}

void bgra_to_nv12(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* y0,
                  std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width) {
  HWY_DYNAMIC_DISPATCH(BgraToNv12)(p0, p1, y0, y1, uv, width);
}

void blend_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t weight,
                std::uint8_t* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(BlendRows)(r0, r1, weight, out, count);
}

namespace {

std::uint32_t mulhi(std::uint32_t a, std::uint32_t b) { return (a * b) >> 16; }

std::uint8_t luma(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  std::uint32_t sum = mulhi(r << 8, coef::yr) + mulhi(g << 8, coef::yg) + mulhi(b << 8, coef::yb);
  return static_cast<std::uint8_t>((sum + coef::y_bias) >> 8);
}

std::uint8_t chroma(std::uint32_t pos, std::uint32_t cp, std::uint32_t n1, std::uint32_t c1,
                    std::uint32_t n2, std::uint32_t c2) {
  std::uint32_t sum = coef::c_bias + mulhi(pos << 6, cp) - mulhi(n1 << 6, c1) - mulhi(n2 << 6, c2);
  return static_cast<std::uint8_t>(sum >> 8);
}

}  // namespace

void bgra_to_nv12_scalar(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* y0,
                         std::uint8_t* y1, std::uint8_t* uv, std::uint32_t begin,
                         std::uint32_t end) {
  for (std::uint32_t x = begin; x < end; x += 2) {
    const std::uint8_t* a = p0 + 4 * std::size_t{x};
    const std::uint8_t* c = p1 + 4 * std::size_t{x};
    y0[x] = luma(a[0], a[1], a[2]);
    y0[x + 1] = luma(a[4], a[5], a[6]);
    y1[x] = luma(c[0], c[1], c[2]);
    y1[x + 1] = luma(c[4], c[5], c[6]);
    std::uint32_t b = a[0] + a[4] + c[0] + c[4];
    std::uint32_t g = a[1] + a[5] + c[1] + c[5];
    std::uint32_t r = a[2] + a[6] + c[2] + c[6];
    uv[x] = chroma(b, coef::ub, r, coef::ur, g, coef::ug);
    uv[x + 1] = chroma(r, coef::vr, g, coef::vg, b, coef::vb);
  }
}

}  // namespace orvex::platform::sim::rows
#endif  // HWY_ONCE
