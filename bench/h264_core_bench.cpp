// The GPU driver stand-ins' H.264 core side by side with libx264 driven directly with the
// very settings the core opens it with (fill_x264_params: the ultrafast preset, zero-latency
// tune with sliced threads, constant 20 Mbps with its VBV, one-second GOP, no B pictures,
// High profile, x264's automatic thread count), on the same NV12 frames at 1080p60. So the
// ratio is what the core adds around x264. Each run encodes F frames (default 240); the two
// sides alternate for R rounds (default 5, the order rotating) and each one's minimum and
// median frames per second of wall time are printed with the ratios (ours / x264; near 1:
// the core adds nothing). The first run of each side is decoded by libavcodec and its
// luma PSNR against the frames encoded is printed beside the speed.
//
// Options: --frames=F --rounds=R
// Single-threaded driver; x264 uses its own threads on both sides.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <fmt/format.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frames.hpp"
#include "side_by_side.hpp"
#include "platform/sim/drivers/h264_core.hpp"
#include "platform/sim/nv12_convert.hpp"

namespace {

using orvex::sim_driver::AccessUnit;
using orvex::sim_driver::H264Core;
using orvex::sim_driver::H264Settings;
using orvex::sim_driver::Picture;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kBitrate = 20'000'000;
const H264Settings kSettings{kWidth, kHeight, kFps, kBitrate, kFps};

std::vector<orvex::bench::Nv12Frame>& frames() {
  static auto converted = [] {
    std::vector<orvex::bench::Nv12Frame> out;
    for (const auto& bgra : orvex::bench::make_frames(kWidth, kHeight, 16)) {
      out.emplace_back(kWidth, kHeight);
      orvex::platform::sim::bgra_to_nv12(bgra.image(), out.back().image());
    }
    return out;
  }();
  return converted;
}

// One run of `count` frames: its wall seconds, and the access units when asked to keep them.
struct Run {
  double seconds = 0;
  std::vector<std::vector<std::uint8_t>> units;
};

Run run_core(int count, bool keep) {
  auto core = H264Core::open(kSettings, nullptr);
  if (!core) {
    std::fprintf(stderr, "the core refused the settings\n");
    std::exit(1);
  }
  Run run;
  AccessUnit unit;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < count; ++n) {
    auto& f = frames()[static_cast<std::size_t>(n) % frames().size()];
    core->encode(Picture{f.y(), f.uv(), kWidth, false}, n * (1'000'000 / kFps), n % kFps == 0, unit);
    if (keep) run.units.push_back(unit.bytes);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

Run run_x264(int count, bool keep) {
  x264_param_t p;
  if (!orvex::sim_driver::fill_x264_params(p, kSettings)) std::exit(1);
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) {
    std::fprintf(stderr, "x264 refused the settings\n");
    std::exit(1);
  }
  Run run;
  x264_picture_t in, out;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < count; ++n) {
    auto& f = frames()[static_cast<std::size_t>(n) % frames().size()];
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = f.y();
    in.img.plane[1] = f.uv();
    in.img.i_stride[0] = in.img.i_stride[1] = kWidth;
    in.i_type = n % kFps == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = n * (1'000'000 / kFps);
    const int bytes = x264_encoder_encode(encoder, &nals, &nal_count, &in, &out);
    if (keep && bytes > 0) run.units.emplace_back(nals[0].p_payload, nals[0].p_payload + bytes);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  x264_encoder_close(encoder);
  return run;
}

// Mean luma PSNR of the decoded units against the frames encoded (frame n is frames()[n % 16]).
double luma_psnr(const std::vector<std::vector<std::uint8_t>>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) std::exit(1);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double sum = 0;
  std::size_t decoded = 0;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const auto& source = frames()[decoded % frames().size()];
      double squared = 0;
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        const std::uint8_t* a = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        const std::uint8_t* b = source.bytes.data() + std::size_t{y} * kWidth;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          const int d = a[x] - b[x];
          squared += d * d;
        }
      }
      const double mse = squared / (double{kWidth} * kHeight);
      sum += mse == 0 ? 100.0 : 10 * std::log10(255.0 * 255.0 / mse);
      ++decoded;
      av_frame_unref(frame);
    }
  };
  for (const auto& unit : units) {
    packet->data = const_cast<std::uint8_t*>(unit.data());
    packet->size = static_cast<int>(unit.size());
    avcodec_send_packet(ctx, packet);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return decoded ? sum / static_cast<double>(decoded) : 0;
}

double bitrate_mbps(const std::vector<std::vector<std::uint8_t>>& units) {
  double bytes = 0;
  for (const auto& u : units) bytes += static_cast<double>(u.size());
  return units.empty() ? 0 : bytes * 8 * kFps / static_cast<double>(units.size()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  const int count = std::max(1, orvex::bench::int_flag(argc, argv, "frames", 240));
  const int rounds = std::max(1, orvex::bench::int_flag(argc, argv, "rounds", 5));
  frames();
  fmt::print("h264_core_bench: 1920x1080 NV12, 60 fps, 20 Mbps; both sides libx264 (build {}) with the core's own "
             "parameters: preset ultrafast, tune zerolatency (sliced threads), ABR at 20 Mbps with VBV max 20 Mbps "
             "and buffer 10 Mbit, CBR HRD, GOP 60, no B pictures, High profile, threads auto; {} frames a run, {} "
             "rounds, sides alternating\n",
             X264_BUILD, count, rounds);
  // The first run of each side keeps its access units for the PSNR.
  std::vector<std::vector<std::uint8_t>> core_units, x264_units;
  auto timed = [count](auto encode, std::vector<std::vector<std::uint8_t>>& kept) {
    return [count, encode, &kept] {
      Run run = encode(count, kept.empty());
      if (kept.empty()) kept = std::move(run.units);
      return count / run.seconds;
    };
  };
  std::vector<orvex::bench::Side> sides = {{"our core", timed(run_core, core_units)},
                                           {"libx264 direct", timed(run_x264, x264_units)}};
  orvex::bench::race(sides, rounds);
  const std::vector<std::vector<std::vector<std::uint8_t>>*> units = {&core_units, &x264_units};
  for (std::size_t i = 0; i < sides.size(); ++i)
    fmt::print("  {:<16} min {:6.1f} fps, median {:6.1f} fps ({} 60 fps); luma PSNR {:.2f} dB at {:.1f} Mbps\n",
               sides[i].name, sides[i].min(), sides[i].median(), sides[i].median() >= 60 ? "keeps up with" : "below",
               luma_psnr(*units[i]), bitrate_mbps(*units[i]));
  fmt::print("  ratio ours / libx264: median {:.2f}, min {:.2f}\n", sides[0].median() / sides[1].median(),
             sides[0].min() / sides[1].min());
  return 0;
}
