// The BGRA to NV12 conversion against ffmpeg (libswscale) as the oracle at the same size,
// the vector loops against the scalar reference on every SIMD target built, and scaling.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/nv12_convert.hpp"
#include "platform/sim/nv12_rows.hpp"
#include "support/command.hpp"

namespace orvex::platform::sim {
namespace {

// Converts generated BGRA pictures to NV12 and judges the bytes against ffmpeg, a scalar loop or a
// plainly written two-pass filter. Pictures go through Nv12Scaler by way of ours(), and the
// results are compared as whole buffers or sample by sample. ffmpeg rounds differently, so those
// comparisons allow a small difference, while the vector loops and the scaler must match their
// references exactly. Random input comes from a small seeded generator. Tests that force a SIMD
// target must lift that override afterwards, because it is global to the process.
struct Picture {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> bgra;

  Picture(std::uint32_t width, std::uint32_t height) : w(width), h(height), bgra(std::size_t{w} * h * 4) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &bgra[(std::size_t{y} * w + x) * 4]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &bgra[(std::size_t{y} * w + x) * 4]; }
  void set(std::uint32_t x, std::uint32_t y, int b, int g, int r) {
    std::uint8_t* p = at(x, y);
    p[0] = static_cast<std::uint8_t>(b), p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(r), p[3] = 255;
  }
  BgraImage image() const { return {bgra.data(), std::size_t{w} * 4, w, h}; }
};

// Chroma holds one U,V pair per 2 x 2 pixels, so the buffer is w * h * 3 / 2 bytes and both
// dimensions must be even.
struct Nv12 {
  std::uint32_t w, h;
  std::vector<std::uint8_t> bytes;  // Y rows then UV rows, pitch w

  std::uint8_t y(std::uint32_t x, std::uint32_t row) const { return bytes[std::size_t{row} * w + x]; }
  // In a 64 x 48 picture, pair 3 of chroma row 2 is at 3072 + 2 * 64 + 2 * 3 = 3206, and its V
  // follows at 3207.
  std::uint8_t u(std::uint32_t pair, std::uint32_t row) const { return bytes[std::size_t{w} * h + std::size_t{row} * w + 2 * pair]; }
  std::uint8_t v(std::uint32_t pair, std::uint32_t row) const { return bytes[std::size_t{w} * h + std::size_t{row} * w + 2 * pair + 1]; }
};

// The chroma plane starts directly after w * h luma bytes and both planes use pitch w, the layout
// that Nv12's accessors and the ffmpeg output share.
Nv12 ours(const Picture& p, std::uint32_t w, std::uint32_t h) {
  Nv12 out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2)};
  Nv12Scaler scaler(p.w, p.h, w, h);
  scaler.convert(p.image(), {out.bytes.data(), w, out.bytes.data() + std::size_t{w} * h, w, w, h});
  return out;
}
Nv12 ours(const Picture& p) { return ours(p, p.w, p.h); }

// libswscale through ffmpeg, pinned to our colour and siting: BT.709 limited range, chroma
// from the mean of each 2 x 2 block (area filter, full chroma input, centred chroma).
Nv12 ffmpeg(const Picture& p) {
  std::string size = std::to_string(p.w) + "x" + std::to_string(p.h);
  std::string filter = "scale=w=" + std::to_string(p.w) + ":h=" + std::to_string(p.h) +
                       ":out_color_matrix=bt709:out_range=tv:out_h_chr_pos=128:out_v_chr_pos=128"
                       ":flags=area+accurate_rnd+full_chroma_inp+bitexact";
  auto run = test::run_command(
      {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", "pipe:0",
       "-vf", filter, "-pix_fmt", "nv12", "-f", "rawvideo", "pipe:1"},
      {.input = std::string(p.bgra.begin(), p.bgra.end())});
  // A failed run is recorded without stopping the test. The buffer then stays empty, and
  // max_difference turns the size mismatch into a failing value.
  EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error());
  Nv12 out{p.w, p.h, {}};
  if (run) out.bytes.assign(run->out.begin(), run->out.end());
  EXPECT_EQ(out.bytes.size(), std::size_t{p.w} * p.h * 3 / 2);
  return out;
}

int max_difference(const Nv12& a, const Nv12& b) {
  // Two bytes differ by at most 255, so 256 exceeds any tolerance a caller can sensibly set.
  if (a.bytes.size() != b.bytes.size()) return 256;
  int most = 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) most = std::max(most, std::abs(a.bytes[i] - b.bytes[i]));
  return most;
}

// The state wraps modulo 2^32, which leaves the low bits with short periods. Callers wanting
// random bytes therefore take the top eight bits with >> 24.
std::uint32_t lcg(std::uint32_t& state) { return state = state * 1664525u + 1013904223u; }

TEST(Nv12Conversion, FlatColoursAreWithinOneOfFfmpeg) {
  // Entries are in B, G, R order, so {0, 0, 255} is red. The twelve of them fill the 4 x 3 tiles
  // exactly; changing the list means changing the picture size too.
  const int colours[][3] = {{0, 0, 0},     {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                            {255, 0, 0},   {255, 255, 0},   {255, 0, 255}, {0, 255, 255},
                            {128, 128, 128}, {90, 201, 37}, {16, 16, 16},  {235, 12, 140}};
  // One 16 x 16 tile per colour, so every 2 x 2 block is flat.
  Picture p(16 * 4, 16 * 3);
  for (std::uint32_t y = 0; y < p.h; ++y) {
    for (std::uint32_t x = 0; x < p.w; ++x) {
      // Pixel (40, 20) lies in tile row 1, column 2, and so takes entry 1 * 4 + 2 = 6.
      const int* c = colours[(y / 16) * 4 + x / 16];
      p.set(x, y, c[0], c[1], c[2]);
    }
  }
  EXPECT_LE(max_difference(ours(p), ffmpeg(p)), 1);
}

TEST(Nv12Conversion, GradientsAndNoiseAreWithinTwoOfFfmpeg) {
  // 70 pixels: a whole vector block plus an overlapping tail on every target.
  Picture gradients(70, 46), noise(70, 46);
  std::uint32_t state = 7;
  for (std::uint32_t y = 0; y < 46; ++y) {
    for (std::uint32_t x = 0; x < 70; ++x) {
      // The divisors are the largest values of x, y and x + y (69, 45 and 69 + 45 = 114), so each
      // channel runs from 0 to exactly 255.
      gradients.set(x, y, x * 255 / 69, y * 255 / 45, (x + y) * 255 / 114);
      // C++ leaves the order of these three calls open, so channels may swap between compilers.
      // That is harmless here, since both converters receive the same finished picture.
      noise.set(x, y, lcg(state) >> 24, lcg(state) >> 24, lcg(state) >> 24);
    }
  }
  EXPECT_LE(max_difference(ours(gradients), ffmpeg(gradients)), 2);
  EXPECT_LE(max_difference(ours(noise), ffmpeg(noise)), 2);
}

TEST(Nv12Conversion, EveryVectorTargetMatchesTheScalarLoopExactly) {
  std::uint32_t state = 99;
  // Widths are even because chroma is made per pixel pair. They run from a single pair, through
  // sizes that leave a tail after whole vectors, to just over a 1920-pixel row.
  for (std::uint32_t width : {2u, 18u, 64u, 70u, 130u, 1922u}) {
    std::vector<std::uint8_t> p0(std::size_t{width} * 4), p1(p0.size());
    for (auto& b : p0) b = static_cast<std::uint8_t>(lcg(state) >> 24);
    for (auto& b : p1) b = static_cast<std::uint8_t>(lcg(state) >> 24);
    // Three rows of output: two of luma, then one of interleaved U and V, which is also `width`
    // bytes long.
    std::vector<std::uint8_t> want(std::size_t{width} * 3);
    rows::bgra_to_nv12_scalar(p0.data(), p1.data(), want.data(), want.data() + width,
                              want.data() + 2 * width, 0, width);
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      hwy::SetSupportedTargetsForTest(target);
      // A new zeroed buffer for each target keeps bytes written by the previous target from hiding
      // ones this target missed.
      std::vector<std::uint8_t> got(want.size());
      rows::bgra_to_nv12(p0.data(), p1.data(), got.data(), got.data() + width, got.data() + 2 * width,
                         width);
      EXPECT_EQ(got, want) << hwy::TargetName(target) << " width " << width;
    }
    // Zero lifts the override. Without this, the target list for the next width would hold only
    // the last target forced here.
    hwy::SetSupportedTargetsForTest(0);
  }
}

TEST(Nv12Scaling, EveryVectorTargetBlendsLikeTheFormula) {
  std::uint32_t state = 3;
  const std::uint32_t count = 77;  // pixels: whole vectors and a tail on every target
  std::vector<std::uint8_t> r0(count * 4), r1(count * 4);
  for (auto& b : r0) b = static_cast<std::uint8_t>(lcg(state) >> 24);
  for (auto& b : r1) b = static_cast<std::uint8_t>(lcg(state) >> 24);
  // Weights are in 1/128 and the 64 rounds to nearest. For a = 10, b = 20, w = 37: (910 + 740 +
  // 64) >> 7 = 13. Weight 0 gives exactly a and weight 128 exactly b, which is why both ends are
  // tested below.
  auto blend = [](int a, int b, std::uint32_t w) { return (a * (128 - int(w)) + b * int(w) + 64) >> 7; };
  // Source widths for `count` outputs: shrinking by 4:3, by 2 and by 3 (beyond what one
  // vector holds), growing, and the same size.
  const std::uint32_t widths[] = {103, 154, 231, 52, 77};
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (std::uint32_t w : {0u, 1u, 37u, 64u, 127u, 128u}) {
      std::vector<std::uint8_t> rows_out(r0.size());
      rows::blend_rows(r0.data(), r1.data(), w, rows_out.data(), rows_out.size());
      for (std::size_t i = 0; i < rows_out.size(); ++i)
        ASSERT_EQ(rows_out[i], blend(r0[i], r1[i], w)) << hwy::TargetName(target) << " weight " << w << " byte " << i;
    }
    for (std::uint32_t width : widths) {
      // Each output reads the pixel at its index and the one after it. An index of width - 1 would
      // read src[width], so the slack must exist, and it is filled with random pixels like the
      // rest.
      std::vector<std::uint32_t> src(width + rows::kScaleRowSlack);
      for (auto& p : src) p = lcg(state);
      std::vector<std::int32_t> index(count);
      std::vector<std::uint32_t> weight(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        index[i] = static_cast<std::int32_t>(std::min(i * width / count, width - 1));
        // Modulo 129 gives 0 to 128 inclusive, so a weight that selects only the right-hand pixel
        // can occur.
        weight[i] = lcg(state) % 129;
      }
      std::vector<std::uint32_t> scaled(count);
      rows::scale_row(src.data(), index.data(), weight.data(), scaled.data(), count);
      for (std::uint32_t x = 0; x < count; ++x) {
        for (int c = 0; c < 4; ++c) {
          // Pixels are packed into 32-bit words here, so shifting by 8 * c picks out one channel.
          // Each channel must blend without carrying into its neighbour.
          int a = (src[index[x]] >> (8 * c)) & 0xFF, b = (src[index[x] + 1] >> (8 * c)) & 0xFF;
          ASSERT_EQ(int((scaled[x] >> (8 * c)) & 0xFF), blend(a, b, weight[x]))
              << hwy::TargetName(target) << " width " << width << " pixel " << x;
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The scaler's arithmetic written out plainly, one sample at a time: source positions with
// pixel centres aligned and edges clamped, weights in 1/128, the vertical pass then the
// horizontal one, each rounded to bytes, then the same-size conversion.
Nv12 two_pass_reference(const Picture& p, std::uint32_t w, std::uint32_t h) {
  struct Tap {
    std::uint32_t index, weight;
  };
  const auto taps = [](std::uint32_t from, std::uint32_t to) {
    std::vector<Tap> out;
    for (std::uint32_t i = 0; i < to; ++i) {
      // From 2560 to 1920, output 1 lands at 1.5 * 2560 / 1920 - 0.5 = 1.5: index 1, weight 64.
      // The clamp stops edge outputs from reaching outside the source.
      double pos = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
      auto index = static_cast<std::uint32_t>(pos);
      auto weight = static_cast<std::uint32_t>(std::lround((pos - index) * 128));
      // A fraction such as 0.998 rounds to 128/128. That is the next pixel at weight 0, so the
      // index moves on, and the min below keeps it inside the source.
      if (weight == 128) index += 1, weight = 0;
      out.push_back({std::min(index, from - 1), weight});
    }
    return out;
  };
  const auto blend = [](int a, int b, std::uint32_t wt) { return (a * (128 - int(wt)) + b * int(wt) + 64) >> 7; };
  const auto xs = taps(p.w, w), ys = taps(p.h, h);
  // `column` is a single row at source width holding the vertically blended pixels. It is
  // rewritten for each output row before the horizontal pass reads it.
  Picture scaled(w, h), column(p.w, 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t r0 = ys[y].index, r1 = std::min(r0 + 1, p.h - 1);
    for (std::uint32_t x = 0; x < p.w; ++x)
      for (int c = 0; c < 4; ++c)
        column.at(x, 0)[c] = static_cast<std::uint8_t>(blend(p.at(x, r0)[c], p.at(x, r1)[c], ys[y].weight));
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c0 = xs[x].index, c1 = std::min(c0 + 1, p.w - 1);
      for (int c = 0; c < 4; ++c)
        scaled.at(x, y)[c] = static_cast<std::uint8_t>(blend(column.at(c0, 0)[c], column.at(c1, 0)[c], xs[x].weight));
    }
  }
  Nv12 out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2)};
  // Two luma rows share one chroma row, so y advances by two and the chroma offset is y / 2 * w.
  // With w = 200 and y = 4, that is 400 bytes into the chroma plane.
  for (std::uint32_t y = 0; y < h; y += 2) {
    rows::bgra_to_nv12_scalar(scaled.at(0, y), scaled.at(0, y + 1), &out.bytes[std::size_t{y} * w],
                              &out.bytes[std::size_t{y + 1} * w], &out.bytes[std::size_t{w} * h + y / 2 * w], 0, w);
  }
  return out;
}

TEST(Nv12Scaling, ScaledFramesAreExactlyTheTwoPassFilter) {
  // The monitor sizes met at the 1080p profile, and a shrink by more than 2.
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
      {{2560, 1440}, {1920, 1080}}, {{1280, 1024}, {1920, 1080}}, {{643, 481}, {200, 150}}};
  std::uint32_t state = 11;
  for (const auto& [from, to] : sizes) {
    Picture p(from.first, from.second);
    for (auto& b : p.bgra) b = static_cast<std::uint8_t>(lcg(state) >> 24);
    Nv12 got = ours(p, to.first, to.second), want = two_pass_reference(p, to.first, to.second);
    ASSERT_EQ(got.bytes.size(), want.bytes.size());
    // Searching for the first differing byte keeps a failure readable: it prints one offset
    // instead of two buffers of about three million bytes. Equal buffers leave the offset at the
    // full size.
    std::size_t first_difference = 0;
    while (first_difference < got.bytes.size() && got.bytes[first_difference] == want.bytes[first_difference])
      ++first_difference;
    EXPECT_EQ(first_difference, got.bytes.size()) << from.first << "x" << from.second << " to " << to.first;
  }
}

TEST(Nv12Scaling, SolidColoursStaySolid) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
      {{160, 90}, {120, 68}},  // 2560x1440 to 1920x1080, smaller
      {{128, 102}, {192, 108}},  // 1280x1024 to 1920x1080, smaller
      {{67, 33}, {200, 10}}};
  for (const auto& [from, to] : sizes) {
    Picture p(from.first, from.second);
    for (std::uint32_t y = 0; y < p.h; ++y)
      for (std::uint32_t x = 0; x < p.w; ++x) p.set(x, y, 30, 160, 220);
    // A solid picture converted without scaling supplies the expected Y, U and V, so the test does
    // not repeat the colour matrix.
    Nv12 same = ours(p);
    Nv12 scaled = ours(p, to.first, to.second);
    for (std::uint32_t y = 0; y < to.second; ++y)
      for (std::uint32_t x = 0; x < to.first; ++x) ASSERT_EQ(scaled.y(x, y), same.y(0, 0));
    for (std::uint32_t y = 0; y < to.second / 2; ++y) {
      for (std::uint32_t i = 0; i < to.first / 2; ++i) {
        ASSERT_EQ(scaled.u(i, y), same.u(0, 0));
        ASSERT_EQ(scaled.v(i, y), same.v(0, 0));
      }
    }
  }
}

TEST(Nv12Scaling, HalvingAveragesEachTwoByTwoBlock) {
  Picture p(64, 48), averaged(32, 24);
  std::uint32_t state = 5;
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) p.set(x, y, lcg(state) >> 24, lcg(state) >> 24, lcg(state) >> 24);
  // For channel values 0, 1 over 0, 0, the vertical pass rounds the right column's 0.5 up to 1 and
  // the horizontal pass again gives 1, while the single mean is (1 + 2) / 4 = 0. This is the
  // one-step gap allowed below.
  for (std::uint32_t y = 0; y < 24; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      int sum[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        sum[c] = p.at(2 * x, 2 * y)[c] + p.at(2 * x + 1, 2 * y)[c] + p.at(2 * x, 2 * y + 1)[c] +
                 p.at(2 * x + 1, 2 * y + 1)[c];
      }
      averaged.set(x, y, (sum[0] + 2) / 4, (sum[1] + 2) / 4, (sum[2] + 2) / 4);
    }
  }
  // Two rounded passes against one rounded mean: at most one step apart.
  EXPECT_LE(max_difference(ours(p, 32, 24), ours(averaged)), 1);
}

TEST(Nv12Scaling, StretchesTheWholeInputOverTheWholeOutput) {
  // Left half red, right half blue, 5:4 stretched to 16:9: no bars, the edge in the middle.
  Picture p(40, 32);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) p.set(x, y, x < 20 ? 0 : 255, 0, x < 20 ? 255 : 0);
  Nv12 red = ours(p), scaled = ours(p, 96, 54);
  std::uint8_t red_y = red.y(0, 0), blue_y = red.y(39, 0);
  // Output 46 maps to source 18.875 and reads columns 18 and 19, both red; output 49 maps to
  // 20.125 and reads 20 and 21, both blue. Outputs 47 and 48 straddle the edge and hold mixtures,
  // so they are not checked.
  for (std::uint32_t y : {0u, 27u, 53u}) {
    EXPECT_EQ(scaled.y(0, y), red_y);
    EXPECT_EQ(scaled.y(46, y), red_y);
    EXPECT_EQ(scaled.y(49, y), blue_y);
    EXPECT_EQ(scaled.y(95, y), blue_y);
  }
}

}  // namespace
}  // namespace orvex::platform::sim
