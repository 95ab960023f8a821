// Annex-B to length-prefixed conversion: one table of access units and what they become.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "replay/ring_buffer/annexb.hpp"

namespace orvex::replay {
namespace {

// Parameter sets are expected apart from the payload. The remaining units stay in `data`, each
// behind a 4-byte big-endian length instead of its start code, so 65 D4 E5 becomes 00 00 00 03 65
// D4 E5.
struct AnnexBCase {
  const char* label;
  Bytes input;
  // nullopt means that the input held no such unit, which is not the same as an empty one.
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  Bytes data;
  // Set by an IDR slice, NAL type 5 in the low five bits of 0x65. An SPS alone does not set it,
  // nor does a 0x65 byte with no start code before it.
  bool is_keyframe;
};

const std::vector<AnnexBCase>& annexb_cases() {
  // Zeros before a 1 are the delicate part. In 41 10 00 00 00 00 01 the last three zeros belong to
  // the start code and the first stays with the unit, whose length becomes 3.
  static const std::vector<AnnexBCase> cases = {
      {"SPS, PPS, SEI and IDR behind 4-byte start codes",
       {0, 0, 0, 1, 0x67, 0xA1, 0, 0, 0, 1, 0x68, 0xB2, 0, 0, 0, 1, 0x06, 0xC3, 0, 0, 0, 1, 0x65, 0xD4, 0xE5},
       Bytes{0x67, 0xA1},
       Bytes{0x68, 0xB2},
       {0, 0, 0, 2, 0x06, 0xC3, 0, 0, 0, 3, 0x65, 0xD4, 0xE5},
       true},
      {"no start code at all", {0x65, 0x01, 0x02, 0x00, 0x00}, std::nullopt, std::nullopt, {}, false},
      {"empty input", {}, std::nullopt, std::nullopt, {}, false},
      {"two start codes in a row make no empty unit",
       {0, 0, 0, 1, 0, 0, 1, 0x41, 0x9A},
       std::nullopt,
       std::nullopt,
       {0, 0, 0, 2, 0x41, 0x9A},
       false},
      {"a 4-byte code is taken whole, never as a zero plus a 3-byte code",
       {0, 0, 1, 0x41, 0x10, 0, 0, 0, 1, 0x01, 0x20},
       std::nullopt,
       std::nullopt,
       {0, 0, 0, 2, 0x41, 0x10, 0, 0, 0, 2, 0x01, 0x20},
       false},
      {"the second of two SPS wins",
       {0, 0, 1, 0x67, 0x01, 0, 0, 1, 0x67, 0x02},
       Bytes{0x67, 0x02},
       std::nullopt,
       {},
       false},
      {"bytes before the first start code are dropped",
       {0xFF, 0xEE, 0, 0, 1, 0x41, 0x10},
       std::nullopt,
       std::nullopt,
       {0, 0, 0, 2, 0x41, 0x10},
       false},
      {"a zero before a start code and not part of it stays with the unit before it",
       {0, 0, 1, 0x41, 0x10, 0, 0, 0, 0, 1, 0x65, 0x30},
       std::nullopt,
       std::nullopt,
       {0, 0, 0, 3, 0x41, 0x10, 0x00, 0, 0, 0, 2, 0x65, 0x30},
       true},
      {"a trailing start code adds nothing", {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1}, std::nullopt, std::nullopt,
       {0, 0, 0, 2, 0x09, 0xF0}, false},
  };
  return cases;
}

TEST(AnnexBToLengthPrefixed, Table) {
  for (const auto& c : annexb_cases()) {
    // Names the row in the output of any check that fails within this iteration.
    SCOPED_TRACE(c.label);
    const LengthPrefixedUnit out = annexb_to_length_prefixed(c.input);
    EXPECT_EQ(out.sps, c.sps);
    EXPECT_EQ(out.pps, c.pps);
    EXPECT_EQ(out.data, c.data);
    EXPECT_EQ(out.is_keyframe, c.is_keyframe);
  }
}

// The ring keeps the payload vector as it is: no spare capacity, whatever the slice count.
TEST(AnnexBToLengthPrefixed, PayloadHasNoSpareCapacity) {
  for (const int slices : {1, 16, 17, 24, 64}) {
    SCOPED_TRACE(slices);
    // The SPS and PPS take 12 input bytes but add nothing to the payload.
    Bytes unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
    for (int i = 0; i < slices; ++i) {
      // Eight bytes in, a 3-byte start code and a 5-byte unit, become nine out, because the length
      // field takes four. One slice turns 20 input bytes into 9, while 64 turn 524 into 576, so
      // the input size is no exact guide to the capacity needed.
      const Bytes slice = {0, 0, 1, 0x65, static_cast<std::uint8_t>(i), 0x88, 0x84, 0x21};
      unit.insert(unit.end(), slice.begin(), slice.end());
    }
    const LengthPrefixedUnit out = annexb_to_length_prefixed(unit);
    EXPECT_EQ(out.data.size(), static_cast<std::size_t>(slices) * (4 + 5));
    EXPECT_EQ(out.data.capacity(), out.data.size());
  }
}

}  // namespace
}  // namespace orvex::replay
