#pragma once
// The interface both GPU encoder back ends implement: one open H.264 encoder on one
// Direct3D 11 device, driven frame by frame by the encoder worker.
//
// Threading: a back end is created, used and released on the encoder worker's thread only.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/d3d11.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/replay_error.hpp"
#include "replay/ring_buffer/media_units.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::encoder {

// A back end's failure to start, or to encode a frame, with its text.
inline ReplayError init_error(std::string text) {
  return ReplayError::with_text(ReplayErrorKind::EncoderInit, std::move(text));
}
inline ReplayError encode_error(std::string text) {
  return ReplayError::with_text(ReplayErrorKind::EncodeFailed, std::move(text));
}

// What one encode call produced: nothing, or one access unit with the latest SPS/PPS pair
// attached once the back end has seen both.
struct EncodedFrame {
  EncodedVideoUnit unit;
  std::optional<CodecHeaders> headers;
};
using EncodeOutput = std::optional<EncodedFrame>;

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const EncodeSize&) const = default;
};

class HardwareEncoder {
 public:
  virtual ~HardwareEncoder() = default;

  virtual std::string encoder_name() const = 0;
  virtual EncodeSize encode_size() const = 0;
  virtual bool supports_bgra_input() const = 0;
  virtual std::expected<EncodeOutput, ReplayError> encode_bgra(const capture::CapturedFrame& frame,
                                                               std::uint64_t pts_us,
                                                               std::uint32_t duration_us,
                                                               bool force_keyframe) = 0;
  virtual std::expected<EncodeOutput, ReplayError> encode_nv12(
      const platform::d3d11::Ref<platform::d3d11::Texture2D>& texture, std::uint64_t pts_us,
      std::uint32_t duration_us, bool force_keyframe) = 0;
  virtual std::expected<void, ReplayError> reconfigure_encoder(const settings::ReplayConfig& config,
                                                               std::uint32_t width,
                                                               std::uint32_t height) = 0;
};

using HardwareEncoderPtr = std::unique_ptr<HardwareEncoder>;

// The back ends' entry points (each in its own source file). The encode size is the width
// and height given; rate and bit rate come from `config`.
std::expected<HardwareEncoderPtr, ReplayError> open_nvenc_encoder(
    const platform::d3d11::Ref<platform::d3d11::Device>& device, const settings::ReplayConfig& config,
    std::uint32_t width, std::uint32_t height);
std::expected<HardwareEncoderPtr, ReplayError> open_amf_encoder(
    const platform::d3d11::Ref<platform::d3d11::Device>& device, const settings::ReplayConfig& config,
    std::uint32_t width, std::uint32_t height);

}  // namespace orvex::replay::encoder
