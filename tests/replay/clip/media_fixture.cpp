// Test streams and media oracles; see media_fixture.hpp.
#include "replay/clip/media_fixture.hpp"
#include "support/files.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "replay/ring_buffer/annexb.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

// Positions of the access unit delimiters (00 00 00 01 09) that open every access unit.
std::vector<std::size_t> access_unit_starts(const std::vector<std::uint8_t>& s) {
  std::vector<std::size_t> starts;
  // The bound adds to i because size() - 4 would wrap for a stream shorter than four bytes. The
  // mask keeps the five-bit NAL unit type, so the header's upper bits don't matter.
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  return starts;
}

}  // namespace

// Failures are recorded with EXPECT, so the caller keeps running: a tool that could not be run
// answers an empty string, one that exits non-zero still answers what it printed.
std::string run_tool(const std::vector<std::string>& argv) {
  CommandOptions options;
  options.timeout = std::chrono::seconds(120);
  auto result = run_command(argv, options);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  if (!result) return {};
  EXPECT_TRUE(result->ok()) << argv[0] << ": " << result->err;
  return result->out;
}

namespace {

// Removes the test's folders when the test program ends.
struct Folders {
  std::vector<std::filesystem::path> made;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Folders() {
    std::error_code ignored;
    for (const auto& dir : made) std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  ADD_FAILURE() << "no " << field;
  return 0;
}

// The same name gives the same path within a process, and each call wipes it, so folders in use
// together need different names. The process id keeps test programs running side by side apart.
std::filesystem::path fresh_dir(const std::string& name) {
  static Folders folders;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvex-clip-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  folders.made.push_back(dir);
  return dir;
}

VideoStream make_h264(const std::filesystem::path& dir, int seconds, int fps, int gop) {
  auto file = dir / fmt::format("video-{}-{}-{}.h264", seconds, fps, gop);
  // An existing file for the same arguments is reused. The split below depends on these options:
  // aud=1 writes the delimiters it searches for, and -g, -keyint_min and -sc_threshold 0 together
  // hold key frames to every `gop` frames.
  if (!std::filesystem::exists(file))
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc=size=320x240:rate={}", fps),
              "-t", std::to_string(seconds), "-c:v", "libx264", "-profile:v", "high", "-bf", "0", "-g",
              std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-x264-params",
              "aud=1", "-pix_fmt", "yuv420p", "-f", "h264", file.string()});
  auto bytes = read_bytes(file);
  auto starts = access_unit_starts(bytes);
  // The end of the file closes the last unit, so n delimiters give n units.
  starts.push_back(bytes.size());
  VideoStream stream;
  stream.headers.width = 320;
  stream.headers.height = 240;
  std::uint32_t frame_us = 1'000'000 / fps;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    auto unit = replay::annexb_to_length_prefixed(
        std::span<const std::uint8_t>(bytes).subspan(starts[i], starts[i + 1] - starts[i]));
    if (unit.sps) stream.headers.sps = *unit.sps;
    if (unit.pps) stream.headers.pps = *unit.pps;
    // Computed from the index so that rounding does not add up: at 30 fps the times are 0, 33333,
    // 66666, 100000, where summing frame_us would reach only 99999.
    std::uint64_t pts = std::uint64_t{i} * 1'000'000 / fps;
    // One time serves for both decoding and presentation, which holds because -bf 0 rules out
    // reordered frames.
    stream.units.push_back({replay::share_bytes(std::move(unit.data)), pts, pts, frame_us, unit.is_keyframe});
  }
  return stream;
}

std::vector<replay::AudioChunk> make_aac(const std::filesystem::path& dir, int seconds) {
  auto file = dir / fmt::format("audio-{}.aac", seconds);
  if (!std::filesystem::exists(file))
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2",
              "-t", std::to_string(seconds), "-c:a", "aac", "-b:a", "128k", "-f", "adts", file.string()});
  auto bytes = read_bytes(file);
  std::vector<replay::AudioChunk> chunks;
  for (std::size_t i = 0; i + 7 <= bytes.size();) {
    std::size_t header = (bytes[i + 1] & 1) ? 7 : 9;  // protection absent: no CRC
    // The 13-bit frame length spans three bytes and includes the header: 0x80, 0x2E, 0x7F give 0 +
    // 368 + 3 = 371.
    std::size_t length = ((bytes[i + 3] & 3u) << 11) | (bytes[i + 4] << 3) | (bytes[i + 5] >> 5);
    // A length of zero would never advance the loop, and a frame cut off by the end of the file is
    // dropped.
    if (length <= header || i + length > bytes.size()) break;
    replay::Bytes frame(bytes.begin() + i + header, bytes.begin() + i + length);
    // The count of frames so far sets the time: frame 1 starts at 21333 us, frame 3 at exactly
    // 64000.
    std::uint64_t pts = chunks.size() * 1024ull * 1'000'000 / 48'000;
    chunks.push_back({replay::share_bytes(std::move(frame)), pts, 1024});
    i += length;
  }
  return chunks;
}

nlohmann::json probe(const std::filesystem::path& file) {
  auto out = run_tool({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format",
                       "-show_packets", "-show_entries", "packet=stream_index,pts,dts,duration,flags,size,pts_time,duration_time",
                       file.string()});
  // Parsing an empty string would throw; an empty object leaves the failure run_tool recorded as
  // the result.
  return nlohmann::json::parse(out.empty() ? "{}" : out);
}

std::vector<std::string> packet_md5s(const std::filesystem::path& file, const std::string& stream) {
  auto out = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=data_hash",
                       "-show_data_hash", "MD5", "-of", "csv=p=0", file.string()});
  std::vector<std::string> md5s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (auto at = line.find("MD5:"); at != std::string::npos) md5s.push_back(line.substr(at + 4, 32));
  return md5s;
}

std::string md5_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  // Two digits a byte keep leading zeros, as the strings are compared whole with those from
  // packet_md5s.
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  // Most significant byte first, overwriting in place: the caller must keep at + 4 within the
  // bytes.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// This searches raw bytes and does not walk boxes, so the same four letters inside a payload match
// too. The type follows a four-byte size, and the answer is the offset of that size: letters found
// at 36 answer 32.
std::size_t find_box(const std::vector<std::uint8_t>& bytes, std::string_view type, std::size_t from) {
  for (std::size_t i = from + 4; i + 4 <= bytes.size(); ++i)
    if (std::equal(type.begin(), type.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) return i - 4;
  ADD_FAILURE() << "no box " << type;
  return 0;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  return {text.begin(), text.end()};
}

void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orvex::test
