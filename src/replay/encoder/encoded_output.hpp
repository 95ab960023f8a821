#pragma once
// What both GPU back ends do with one access unit the driver handed back: split it into
// length-prefixed form, keep the latest SPS and PPS, and build the encode call's output.
// Also the rate and bit rate a configuration asks for.
//
// Threading: the encoder worker's thread (the state belongs to one back end).
#include <cstdint>
#include <optional>
#include <span>

#include "replay/encoder/hardware_encoder.hpp"
#include "replay/ring_buffer/annexb.hpp"

namespace orvex::replay::encoder {

// The latest parameter sets a back end has seen.
struct ParameterSets {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;

  // Takes the sets `split` found (each replaces the one held).
  void update(LengthPrefixedUnit& split);
  // Copies of both with the encode size, once both are known.
  std::optional<CodecHeaders> headers(EncodeSize size) const;
};

// The encode call's output for `split`: nothing when it holds no NAL unit besides the
// parameter sets, otherwise the unit with the headers known so far.
EncodeOutput make_output(LengthPrefixedUnit&& split, const ParameterSets& sets, EncodeSize size,
                         std::uint64_t pts_us, std::uint32_t duration_us, bool is_keyframe);

// The configured bit rate in bits per second.
std::uint32_t config_bitrate_bps(const settings::ReplayConfig& config);

}  // namespace orvex::replay::encoder
