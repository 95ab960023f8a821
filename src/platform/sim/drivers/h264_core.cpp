// libx264 behind the driver stand-ins (see h264_core.hpp). One thread at a time per core.
#include "platform/sim/drivers/h264_core.hpp"

#include <x264.h>

#include <cstring>

namespace orvex::sim_driver {
namespace {

// Wraps one x264 encoder. Opening and reconfiguring both go through start, which checks the
// settings, fills the x264 parameters and swaps the new encoder in. encode takes NV12 planes as
// they are or converts BGRA rows first, then copies the coded NAL units out. The names here are
// indexed by the Speed value, so their order must match the enum's.
constexpr const char* kSpeedNames[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};

}  // namespace

bool fill_x264_params(x264_param_t& p, const H264Settings& s) {
  const char* tune = s.zero_latency ? "zerolatency" : nullptr;
  // Has to come first, because the preset fills the whole parameter struct and would overwrite the
  // settings below. The profile comes last, so that it is applied to the final values.
  if (x264_param_default_preset(&p, kSpeedNames[static_cast<int>(s.speed)], tune) < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(s.width);
  p.i_height = static_cast<int>(s.height);
  p.i_fps_num = s.fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000;
  p.i_keyint_max = static_cast<int>(s.gop);
  p.i_keyint_min = static_cast<int>(s.gop);
  p.i_scenecut_threshold = 0;  // IDR pictures only at the GOP length or on request
  p.i_bframe = 0;
  p.b_repeat_headers = 1;  // SPS and PPS before every IDR picture
  p.b_annexb = 1;
  p.b_aud = 0;
  p.analyse.b_transform_8x8 = 1;  // the High profile's tool, so the stream is High
  // x264 takes kbit/s: 20,000,000 bit/s becomes 20000, with a buffer of 10000 kbit, half a second
  // of stream. Maximum and average are equal because CBR HRD needs them to be.
  const int kbps = static_cast<int>(s.bitrate_bps / 1000);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps / 2;
  p.i_nal_hrd = X264_NAL_HRD_CBR;
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  return x264_param_apply_profile(&p, "high") == 0;
}

namespace {

void append_nals(const x264_nal_t* nals, int count, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < count; ++i) out.insert(out.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
}

}  // namespace

std::unique_ptr<H264Core> H264Core::open(const H264Settings& settings, RowConverter rows) {
  std::unique_ptr<H264Core> core(new H264Core(rows));
  if (!core->start(settings)) return nullptr;
  return core;
}

H264Core::~H264Core() { stop(); }

bool H264Core::start(const H264Settings& settings) {
  // NV12 stores one chroma pair for each 2x2 pixels, so both sizes must be even.
  if (settings.width < 16 || settings.height < 16 || settings.width % 2 || settings.height % 2) return false;
  // A rate below 1000 bit/s would round down to 0 kbit/s.
  if (settings.fps == 0 || settings.gop == 0 || settings.bitrate_bps < 1000) return false;
  x264_param_t params;
  if (!fill_x264_params(params, settings)) return false;
  x264_t* encoder = x264_encoder_open(&params);
  if (!encoder) return false;
  // The old encoder is closed only once the new one is open, so a refused change leaves the old
  // encoder and settings_ in use.
  stop();
  encoder_ = encoder;
  settings_ = settings;
  return true;
}

void H264Core::stop() {
  if (encoder_) x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

bool H264Core::reconfigure(const H264Settings& settings) {
  if (settings == settings_) return true;
  return start(settings);
}

const std::uint8_t* H264Core::to_nv12(const Picture& picture) {
  const std::uint32_t w = settings_.width, h = settings_.height;
  // Y takes w*h bytes and UV half as many: 1920x1080 needs 3110400 bytes, with UV starting at
  // 2073600.
  nv12_.resize(std::size_t{w} * h * 3 / 2);
  std::uint8_t* y = nv12_.data();
  std::uint8_t* uv = y + std::size_t{w} * h;
  for (std::uint32_t row = 0; row + 1 < h; row += 2) {
    const std::uint8_t* p0 = picture.y + std::size_t{row} * picture.pitch;
    rows_(p0, p0 + picture.pitch, y + std::size_t{row} * w, y + std::size_t{row + 1} * w,
          uv + std::size_t{row / 2} * w, w);
  }
  return y;
}

bool H264Core::encode(const Picture& picture, std::int64_t pts, bool force_idr, AccessUnit& out) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  if (picture.bgra) {
    const std::uint8_t* y = to_nv12(picture);
    in.img.plane[0] = const_cast<std::uint8_t*>(y);
    in.img.plane[1] = const_cast<std::uint8_t*>(y) + std::size_t{settings_.width} * settings_.height;
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(settings_.width);
  } else {
    in.img.plane[0] = const_cast<std::uint8_t*>(picture.y);
    in.img.plane[1] = const_cast<std::uint8_t*>(picture.uv);
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(picture.pitch);
  }
  in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.i_pts = pts;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t coded;
  if (x264_encoder_encode(encoder_, &nals, &count, &in, &coded) < 0) return false;
  out.bytes.clear();
  // x264 owns the NAL memory and may reuse it at the next call, so the bytes are copied out.
  append_nals(nals, count, out.bytes);
  out.idr = coded.b_keyframe != 0;
  return true;
}

std::vector<std::uint8_t> H264Core::parameter_sets() {
  x264_nal_t* nals = nullptr;
  int count = 0;
  std::vector<std::uint8_t> out;
  if (x264_encoder_headers(encoder_, &nals, &count) < 0) return out;
  for (int i = 0; i < count; ++i) {
    // x264_encoder_headers also returns an SEI unit, which is left out here.
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) append_nals(&nals[i], 1, out);
  }
  return out;
}

}  // namespace orvex::sim_driver
