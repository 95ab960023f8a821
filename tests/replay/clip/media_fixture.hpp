#pragma once
// Real H.264 and AAC streams for the clip tests, made by ffmpeg and split into the units the
// encoder and the mixer hand to the ring; and ffprobe/ffmpeg as oracles for the files written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "replay/ring_buffer/media_units.hpp"

namespace orvex::test {

struct VideoStream {
  replay::CodecHeaders headers;
  std::vector<replay::EncodedVideoUnit> units;  // timestamps 0, 1/fps, ...; `gop` frames per group
};

// `seconds` of 320x240 test pattern, H.264 High without B-frames, a key frame every `gop`.
VideoStream make_h264(const std::filesystem::path& dir, int seconds, int fps, int gop);

// Raw AAC LC frames (48 kHz stereo) of `seconds` of tone, pts from 0 in steps of 1024 samples.
std::vector<replay::AudioChunk> make_aac(const std::filesystem::path& dir, int seconds);

// Runs ffmpeg or ffprobe with the arguments; fails the test on a non-zero exit.
std::string run_tool(const std::vector<std::string>& argv);

// ffprobe's streams and packets of a file.
nlohmann::json probe(const std::filesystem::path& file);

// The md5 of every packet of one stream (as "v:0" or "a:0") in file order, as ffprobe reads them.
std::vector<std::string> packet_md5s(const std::filesystem::path& file, const std::string& stream);

// Hex md5 of bytes, as framemd5 prints it.
std::string md5_hex(const std::vector<std::uint8_t>& bytes);

// Damaging a file box by box: a big-endian 32-bit value put at `at`, and the offset of the
// first box of `type` after `from` (the test fails when there is none).
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v);
std::size_t find_box(const std::vector<std::uint8_t>& bytes, std::string_view type, std::size_t from = 0);

// A file's bytes as the damaging helpers take them, and such bytes written to a file (the
// whole-file read and write of support/files.hpp, as bytes).
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& field);

// A fresh empty folder for one test.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace orvex::test
