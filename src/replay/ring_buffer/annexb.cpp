// Annex-B to length-prefixed conversion: a scan for 4- and 3-byte start codes, then one pass
// over the NAL units found. Any thread.
#include "replay/ring_buffer/annexb.hpp"

#include <vector>

namespace orvex::replay {
namespace {

using Nal = std::span<const std::uint8_t>;

constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalIdr = 5;

// The length of a start code at `at`, or 0. The 4-byte form is tested first.
std::size_t start_code_at(Nal in, std::size_t at) {
  const std::size_t left = in.size() - at;
  if (left >= 4 && in[at] == 0 && in[at + 1] == 0 && in[at + 2] == 0 && in[at + 3] == 1) return 4;
  if (left >= 3 && in[at] == 0 && in[at + 1] == 0 && in[at + 2] == 1) return 3;
  return 0;
}

// The non-empty stretches between start codes; bytes before the first one are no NAL unit.
std::vector<Nal> split_nal_units(Nal in) {
  std::vector<Nal> units;
  std::optional<std::size_t> begin;  // just past the last start code
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t code = start_code_at(in, at);
    if (code == 0) {
      ++at;
      continue;
    }
    if (begin && at > *begin) units.push_back(in.subspan(*begin, at - *begin));
    at += code;
    begin = at;
  }
  if (begin && in.size() > *begin) units.push_back(in.subspan(*begin));
  return units;
}

void append_length_prefixed(Bytes& out, Nal nal) {
  const auto n = static_cast<std::uint32_t>(nal.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

LengthPrefixedUnit annexb_to_length_prefixed(std::span<const std::uint8_t> access_unit) {
  LengthPrefixedUnit out;
  const std::vector<Nal> units = split_nal_units(access_unit);
  // Sized exactly, so the ring holds no spare capacity however many slices a frame has.
  std::size_t payload = 0;
  for (Nal nal : units) {
    const std::uint8_t type = nal[0] & 0x1F;
    if (type != kNalSps && type != kNalPps) payload += 4 + nal.size();
  }
  out.data.reserve(payload);
  for (Nal nal : units) {
    switch (nal[0] & 0x1F) {
      case kNalSps:
        out.sps.emplace(nal.begin(), nal.end());
        break;
      case kNalPps:
        out.pps.emplace(nal.begin(), nal.end());
        break;
      case kNalIdr:
        out.is_keyframe = true;
        append_length_prefixed(out.data, nal);
        break;
      default:
        append_length_prefixed(out.data, nal);
    }
  }
  return out;
}

}  // namespace orvex::replay
