#pragma once
// The picture the capture stand-in shows: a moving colour pattern with the frame's
// sequence number written into it as a strip of black and white cells, large enough to
// survive H.264 and scaling, so a test can decode a recorded clip and tell which frames it
// holds.
//
// Layout, relative to the frame so that scaling keeps it: a band from 1/16 to 3/16 of the
// height holds 34 equal cells across the width: a white marker, 32 data cells (bit 0
// first: 24 bits of the sequence number, then 8 check bits), a black marker. A cell is
// white for 1, black for 0.
#include "platform/sim/sim_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvex::platform::sim {

// Draws frame `sequence` of the pattern into a B8G8R8A8 image.
void draw_test_pattern(std::byte* bgra, std::uint32_t row_pitch, std::uint32_t width, std::uint32_t height,
                       std::uint64_t sequence);

// Reads the sequence number back (its low 24 bits) from an 8-bit luma plane, or from a
// B8G8R8A8 image. None when the strip is not there or its check bits do not match.
std::optional<std::uint32_t> read_test_pattern_luma(const std::uint8_t* luma, std::uint32_t row_pitch,
                                                    std::uint32_t width, std::uint32_t height);
std::optional<std::uint32_t> read_test_pattern_bgra(const std::byte* bgra, std::uint32_t row_pitch,
                                                    std::uint32_t width, std::uint32_t height);

}  // namespace orvex::platform::sim
