// Frames per second the GPU driver stand-ins' H.264 core sustains at 1080p60 (the settings
// an NVENC or AMF session asks for: constant 20 Mbps, one-second GOP, no B pictures, zero
// latency, the fastest preset), against libx264 driven directly with the "medium" default a
// user would pick, on the same NV12 frames. Prints each one's frames per second of wall
// time, whether the core keeps up with 60 fps, and the ratio (ours / medium; above 1 means
// ours is faster). Single-threaded driver; x264 uses its own threads in both.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <x264.h>

#include <vector>

#include "frames.hpp"
#include "platform/sim/drivers/h264_core.hpp"
#include "platform/sim/nv12_convert.hpp"

namespace {

using orvex::sim_driver::AccessUnit;
using orvex::sim_driver::H264Core;
using orvex::sim_driver::H264Settings;
using orvex::sim_driver::Picture;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kBitrate = 20'000'000;

const std::vector<orvex::bench::Nv12Frame>& frames() {
  static const auto converted = [] {
    std::vector<orvex::bench::Nv12Frame> out;
    for (const auto& bgra : orvex::bench::make_frames(kWidth, kHeight, 16)) {
      out.emplace_back(kWidth, kHeight);
      orvex::platform::sim::bgra_to_nv12(bgra.image(), out.back().image());
    }
    return out;
  }();
  return converted;
}

double g_ours_fps = 0, g_medium_fps = 0;

void our_core(benchmark::State& state) {
  auto core = H264Core::open(H264Settings{kWidth, kHeight, kFps, kBitrate, kFps}, nullptr);
  if (!core) return state.SkipWithError("the core refused the settings");
  AccessUnit unit;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto& f = const_cast<orvex::bench::Nv12Frame&>(frames()[n % frames().size()]);
    core->encode(Picture{f.y(), f.uv(), kWidth, false}, n * (1'000'000 / kFps), n % kFps == 0, unit);
    benchmark::DoNotOptimize(unit.bytes.data());
    ++n;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// libx264's "medium" preset with its defaults, as a user would open it.
void x264_medium(benchmark::State& state) {
  x264_param_t p;
  x264_param_default_preset(&p, "medium", nullptr);
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_NV12;
  p.i_width = kWidth;
  p.i_height = kHeight;
  p.i_fps_num = kFps;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kBitrate / 1000;
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) return state.SkipWithError("x264 refused the settings");
  x264_picture_t in, out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto& f = const_cast<orvex::bench::Nv12Frame&>(frames()[n % frames().size()]);
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = f.y();
    in.img.plane[1] = f.uv();
    in.img.i_stride[0] = in.img.i_stride[1] = kWidth;
    in.i_pts = n++;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &in, &out));
  }
  while (x264_encoder_delayed_frames(encoder) > 0 && x264_encoder_encode(encoder, &nals, &count, nullptr, &out) >= 0) {
  }
  x264_encoder_close(encoder);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// Keeps each benchmark's frames per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("fps");
      if (it == r.counters.end() || r.real_accumulated_time <= 0) continue;
      const double fps = static_cast<double>(r.iterations) / r.real_accumulated_time;
      (r.benchmark_name().starts_with("our_core") ? g_ours_fps : g_medium_fps) = fps;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(our_core)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(x264_medium)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fmt::print("1080p60, 20 Mbps: our core {:.1f} fps ({} 60 fps), libx264 medium {:.1f} fps, ratio {:.2f}\n",
             g_ours_fps, g_ours_fps >= 60 ? "keeps up with" : "below", g_medium_fps,
             g_medium_fps > 0 ? g_ours_fps / g_medium_fps : 0.0);
  return 0;
}
