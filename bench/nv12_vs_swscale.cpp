// Side by side: our BGRA to NV12 conversion and libswscale's sws_scale on the same frames,
// one thread each, at 1920x1080, 2560x1440 and 2560x1440 scaled to 1920x1080. Each is timed
// in the thread's processor time, best of five batches. Prints the time per frame, the ratio
// (libswscale time / ours; above 1 means ours is faster) and the largest difference from our
// output, for each libswscale configuration a user might pick: the flags that give our
// same-size result (area, accurate rounding, full chroma input), bilinear (our scaling
// filter), bicubic (libswscale's default) and fast_bilinear (its fastest). All with BT.709
// limited range and centred chroma. Single-threaded program.
extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "frames.hpp"

namespace {

using orvex::bench::BgraFrame;
using orvex::bench::Nv12Frame;

// Milliseconds of processor time this thread has used: the converters run on one thread
// each, and other processes on the machine do not count against them.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Size {
  std::uint32_t w, h;
};

struct SwsConfig {
  const char* label;
  int flags;
};

constexpr SwsConfig kConfigs[] = {
    {"area, accurate rounding", SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_BITEXACT},
    {"bilinear", SWS_BILINEAR},
    {"bicubic (the default)", SWS_BICUBIC},
    {"fast_bilinear (fastest)", SWS_FAST_BILINEAR},
};

SwsContext* make_sws(Size from, Size to, int flags) {
  SwsContext* c = sws_alloc_context();
  av_opt_set_int(c, "srcw", from.w, 0);
  av_opt_set_int(c, "srch", from.h, 0);
  av_opt_set_int(c, "dstw", to.w, 0);
  av_opt_set_int(c, "dsth", to.h, 0);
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

using Converter = std::function<void(const BgraFrame&)>;

// Milliseconds per frame of each converter. The rounds run in batches with the converters
// taking turns, and each keeps its fastest batch, so the load of other processes weighs on
// all of them alike.
std::vector<double> time_per_frame(const std::vector<BgraFrame>& frames, int rounds,
                                   const std::vector<Converter>& converters) {
  constexpr int kBatches = 5;
  const int per_batch = std::max(1, rounds / kBatches);
  std::vector<double> best(converters.size(), 1e300);
  for (const auto& convert : converters) convert(frames[0]);  // warm up
  for (int batch = 0; batch < kBatches; ++batch) {
    for (std::size_t k = 0; k < converters.size(); ++k) {
      const double start = thread_ms();
      for (int i = 0; i < per_batch; ++i)
        converters[k](frames[static_cast<std::size_t>(batch * per_batch + i) % frames.size()]);
      best[k] = std::min(best[k], (thread_ms() - start) / per_batch);
    }
  }
  return best;
}

int max_difference(const Nv12Frame& a, const Nv12Frame& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) most = std::max(most, std::abs(a.bytes[i] - b.bytes[i]));
  return most;
}

void compare(Size from, Size to, int rounds) {
  auto frames = orvex::bench::make_frames(from.w, from.h, 8);
  orvex::platform::sim::Nv12Scaler ours(from.w, from.h, to.w, to.h);
  std::vector<Nv12Frame> outs(std::size(kConfigs) + 1, Nv12Frame(to.w, to.h));
  std::vector<SwsContext*> sws;
  std::vector<Converter> converters = {
      [&](const BgraFrame& f) { ours.convert(f.image(), outs[0].image()); }};
  for (std::size_t k = 0; k < std::size(kConfigs); ++k) {
    sws.push_back(make_sws(from, to, kConfigs[k].flags));
    converters.push_back([&, k](const BgraFrame& f) { sws_convert(sws[k], f, outs[k + 1]); });
  }
  auto times = time_per_frame(frames, rounds, converters);
  for (auto& convert : converters) convert(frames[0]);
  fmt::print("{}x{} to {}x{}, {} frames\n", from.w, from.h, to.w, to.h, rounds);
  fmt::print("  ours                                {:8.3f} ms/frame\n", times[0]);
  double slowest_ratio = 1e9;
  for (std::size_t k = 0; k < std::size(kConfigs); ++k) {
    double ratio = times[k + 1] / times[0];
    fmt::print("  libswscale {:<24} {:8.3f} ms/frame  ratio {:5.2f}  max difference {}\n",
               kConfigs[k].label, times[k + 1], ratio, max_difference(outs[0], outs[k + 1]));
    slowest_ratio = std::min(slowest_ratio, ratio);
    sws_freeContext(sws[k]);
  }
  fmt::print("  ratio to the fastest libswscale configuration: {:.2f}\n", slowest_ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--frames") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  compare({1920, 1080}, {1920, 1080}, rounds);
  compare({2560, 1440}, {2560, 1440}, rounds);
  compare({2560, 1440}, {1920, 1080}, rounds);
  return 0;
}
