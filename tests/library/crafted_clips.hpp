#pragma once
// Crafted MP4 clips for the poster tests, built by code: a file the clip writer wrote, then
// its sample tables replaced box by box; and H.264 parameter sets and slices written bit by
// bit, for pictures of any size.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvex::test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian 32-bit words.
Bytes words(std::initializer_list<std::uint32_t> values);

// H.264 units (without start codes or lengths): a Baseline SPS of `width_mbs` x
// `height_mbs` macroblocks, its PPS, and an IDR slice header followed by junk.
Bytes h264_sps(std::uint32_t width_mbs, std::uint32_t height_mbs);
Bytes h264_pps();
Bytes h264_idr_slice();

// A one-track clip at `path` that the clip writer wrote: `samples` video samples of the
// given bytes (each a sync sample, a 1/30 s apart), with the SPS and PPS in its entry.
void write_clip(const std::filesystem::path& path, std::uint16_t width, std::uint16_t height, const Bytes& sps,
                const Bytes& pps, const std::vector<Bytes>& samples);

// The file's boxes with the payload (after the type) of each box named in `payloads`
// replaced, every box holding one resized to match.
Bytes replace_boxes(const Bytes& file, const std::map<std::string, Bytes>& payloads);

// The offset of the first chunk in the file's "stco" box.
std::uint32_t first_chunk_offset(const Bytes& file);

}  // namespace orvex::test
