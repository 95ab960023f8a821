// Access units into encode outputs, and the preset tables (see encoded_output.hpp).
#include "replay/encoder/encoded_output.hpp"

#include "replay/capture/capture_session.hpp"

namespace orvex::replay::encoder {

// A unit that carries no SPS or PPS leaves the held one in place, so sets seen once keep serving
// later units. The bytes are moved out of `split`, so read them from here afterwards.
void ParameterSets::update(LengthPrefixedUnit& split) {
  if (split.sps) sps = std::move(split.sps);
  if (split.pps) pps = std::move(split.pps);
}

std::optional<CodecHeaders> ParameterSets::headers(EncodeSize size) const {
  // One set alone gives no headers.
  if (!sps || !pps) return std::nullopt;
  return CodecHeaders{*sps, *pps, static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height)};
}

EncodeOutput make_output(LengthPrefixedUnit&& split, const ParameterSets& sets, EncodeSize size,
                         std::uint64_t pts_us, std::uint32_t duration_us, bool is_keyframe) {
  // Sets passed to update() beforehand are kept even when this returns nothing.
  if (split.data.empty()) return std::nullopt;
  EncodedVideoUnit unit{share_bytes(std::move(split.data)), pts_us, pts_us, duration_us, is_keyframe};
  return EncodedFrame{std::move(unit), sets.headers(size)};
}


std::uint32_t config_bitrate_bps(const settings::ReplayConfig& config) {
  // Capped at 50 Mbps: 80 gives 50,000,000, which fits 32 bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(config.bitrate_mbps, 50) * 1'000'000);
}

}  // namespace orvex::replay::encoder
