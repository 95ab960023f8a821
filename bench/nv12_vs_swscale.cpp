// Side by side: our BGRA to NV12 conversion and libswscale's sws_scale on the same frames,
// one thread each, at 1920x1080 and 2560x1440. Prints the time per frame and the ratio
// (libswscale time / ours; above 1 means ours is faster).
//
// libswscale runs twice: with the flags that give our result (area, accurate rounding,
// full chroma input, centred chroma) and with its fast bilinear default.
extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "frames.hpp"

namespace {

using orvex::bench::BgraFrame;
using orvex::bench::Nv12Frame;
using Clock = std::chrono::steady_clock;

SwsContext* make_sws(int w, int h, int flags) {
  SwsContext* c = sws_alloc_context();
  av_opt_set_int(c, "srcw", w, 0);
  av_opt_set_int(c, "srch", h, 0);
  av_opt_set_int(c, "dstw", w, 0);
  av_opt_set_int(c, "dsth", h, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(c, "sws_flags", flags, 0);
  av_opt_set_int(c, "dst_h_chr_pos", 128, 0);
  av_opt_set_int(c, "dst_v_chr_pos", 128, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) {
    fmt::print(stderr, "sws_init_context failed\n");
    std::exit(1);
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  return c;
}

void sws_convert(SwsContext* c, const BgraFrame& in, Nv12Frame& out) {
  const std::uint8_t* src[4] = {in.pixels.data(), nullptr, nullptr, nullptr};
  int src_stride[4] = {static_cast<int>(in.width * 4), 0, 0, 0};
  std::uint8_t* dst[4] = {out.y(), out.uv(), nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out.width), static_cast<int>(out.width), 0, 0};
  sws_scale(c, src, src_stride, 0, static_cast<int>(in.height), dst, dst_stride);
}

// Milliseconds per frame over `rounds` conversions (after one to warm up).
double time_per_frame(const std::vector<BgraFrame>& frames, int rounds,
                      const std::function<void(const BgraFrame&)>& convert) {
  convert(frames[0]);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) convert(frames[static_cast<std::size_t>(i) % frames.size()]);
  std::chrono::duration<double, std::milli> took = Clock::now() - start;
  return took.count() / rounds;
}

int max_difference(const Nv12Frame& a, const Nv12Frame& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) most = std::max(most, std::abs(a.bytes[i] - b.bytes[i]));
  return most;
}

void compare(std::uint32_t w, std::uint32_t h, int rounds) {
  auto frames = orvex::bench::make_frames(w, h, 8);
  Nv12Frame ours_out(w, h), sws_out(w, h);
  orvex::platform::sim::Nv12Scaler ours(w, h, w, h);
  SwsContext* matched = make_sws(static_cast<int>(w), static_cast<int>(h),
                                 SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_BITEXACT);
  SwsContext* fast = make_sws(static_cast<int>(w), static_cast<int>(h), SWS_FAST_BILINEAR);

  double t_ours = time_per_frame(frames, rounds, [&](const BgraFrame& f) {
    ours.convert(f.image(), ours_out.image());
  });
  double t_matched = time_per_frame(frames, rounds, [&](const BgraFrame& f) {
    sws_convert(matched, f, sws_out);
  });
  ours.convert(frames[0].image(), ours_out.image());
  sws_convert(matched, frames[0], sws_out);
  int diff = max_difference(ours_out, sws_out);
  double t_fast = time_per_frame(frames, rounds, [&](const BgraFrame& f) {
    sws_convert(fast, f, sws_out);
  });

  fmt::print("{}x{}, {} frames\n", w, h, rounds);
  fmt::print("  ours                         {:8.3f} ms/frame\n", t_ours);
  fmt::print("  libswscale (matched flags)   {:8.3f} ms/frame  ratio {:.2f}  max difference {}\n",
             t_matched, t_matched / t_ours, diff);
  fmt::print("  libswscale (fast_bilinear)   {:8.3f} ms/frame  ratio {:.2f}\n", t_fast,
             t_fast / t_ours);
  sws_freeContext(matched);
  sws_freeContext(fast);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--frames") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  compare(1920, 1080, rounds);
  compare(2560, 1440, rounds);
  return 0;
}
