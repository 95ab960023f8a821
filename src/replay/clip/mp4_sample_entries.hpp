#pragma once
// The sample descriptions the trim understands, read from a track's "stsd": the H.264
// "avc1" entry with its "avcC", and the AAC "mp4a" entry with its "esds".
// Threads: pure functions.
#include <expected>
#include <span>
#include <string>

#include "replay/clip/mp4_reader.hpp"

namespace orvex::replay::clip {

// Fills the track's sample entry type and, when present, its avc1 or AAC description.
std::expected<void, std::string> parse_stsd(std::span<const std::uint8_t> payload, TrackInfo& track);

}  // namespace orvex::replay::clip
