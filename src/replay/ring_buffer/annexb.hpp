#pragma once
// Conversion of one H.264 access unit from Annex-B form (start codes) to the length-prefixed
// form the ring and the MP4 writer keep, with the parameter sets taken out.
//
// A pure function: any thread.
#include <cstdint>
#include <optional>
#include <span>

#include "replay/ring_buffer/media_units.hpp"

namespace orvex::replay {

struct LengthPrefixedUnit {
  std::optional<Bytes> sps;  // the last sequence parameter set in the unit
  std::optional<Bytes> pps;  // the last picture parameter set in the unit
  Bytes data;                // every other NAL unit, each behind a 4-byte big-endian length
  bool is_keyframe = false;  // an IDR slice was seen
};

LengthPrefixedUnit annexb_to_length_prefixed(std::span<const std::uint8_t> access_unit);

}  // namespace orvex::replay
