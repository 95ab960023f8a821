#pragma once
// The software H.264 encoder inside both GPU driver stand-ins: libx264 set up the way the
// drivers' low-latency sessions promise (constant bit rate, the asked GOP length, High
// profile, no B pictures, no delay, one access unit out per picture in, IDR on request,
// BT.709 limited range in the VUI). Input is NV12, or BGRA turned into NV12 first by the
// row converter the caller gives.
//
// Threading: one thread at a time per core.
#include <cstdint>
#include <memory>
#include <vector>

typedef struct x264_t x264_t;
typedef struct x264_param_t x264_param_t;

namespace orvex::sim_driver {

// x264 speed presets, fastest first; the drivers map their own presets onto these.
enum class Speed : std::uint8_t { UltraFast, SuperFast, VeryFast, Faster, Fast, Medium };

struct H264Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_bps = 20'000'000;
  std::uint32_t gop = 60;
  Speed speed = Speed::UltraFast;
  // Zero-latency tuning (sliced threads, no look-ahead); off only to measure the
  // general-purpose default.
  bool zero_latency = true;
  bool operator==(const H264Settings&) const = default;
};

using RowConverter = void (*)(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* y0,
                              std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width);

// One picture's planes. BGRA: `y` holds the rows, `uv` is unused.
struct Picture {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* uv = nullptr;
  std::uint32_t pitch = 0;
  bool bgra = false;
};

struct AccessUnit {
  std::vector<std::uint8_t> bytes;  // Annex B
  bool idr = false;
};

// The libx264 parameters a core opens with for `settings` (false when x264 refuses them):
// the preset, tune, rate control and threads a side-by-side run must match.
bool fill_x264_params(x264_param_t& params, const H264Settings& settings);

class H264Core {
 public:
  // Null when x264 refuses the settings.
  static std::unique_ptr<H264Core> open(const H264Settings& settings, RowConverter rows);
  ~H264Core();
  H264Core(const H264Core&) = delete;
  H264Core& operator=(const H264Core&) = delete;

  // New settings: the stream restarts with an IDR picture and fresh parameter sets.
  bool reconfigure(const H264Settings& settings);
  const H264Settings& settings() const { return settings_; }

  // Encodes one picture of the current size; `out` receives its access unit.
  bool encode(const Picture& picture, std::int64_t pts, bool force_idr, AccessUnit& out);
  // SPS then PPS, each behind a start code.
  std::vector<std::uint8_t> parameter_sets();

 private:
  H264Core(RowConverter rows) : rows_(rows) {}
  bool start(const H264Settings& settings);
  void stop();
  const std::uint8_t* to_nv12(const Picture& picture);

  RowConverter rows_;
  H264Settings settings_;
  x264_t* encoder_ = nullptr;
  std::vector<std::uint8_t> nv12_;  // BGRA input converted
};

}  // namespace orvex::sim_driver
