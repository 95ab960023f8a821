#pragma once
// The MP4 box writer: an ISO base media file with the media data first and the movie box
// at the end. Samples stream into per-track chunks that go to the file once they hold one
// second of their track's time or `kChunkBytes`; only the sample tables stay in memory.
// Borrowed samples are not copied into the chunk: the chunk keeps where they lie and hands
// them to the file as they are (OutputFile::write_gathered) when it is written.
//
// Use: `start`, then `add_track` for every track (video first), then `write_sample` into
// tracks by number, then `finish`. Every operation answers an error text on failure.
// Threads: one writer belongs to the one thread writing its file.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "replay/clip/output_file.hpp"

namespace orvex::replay::clip {

struct FileTypeBox {
  std::string major_brand = "isom";
  std::uint32_t minor_version = 512;
  std::vector<std::string> compatible_brands = {"isom", "iso2", "avc1", "mp41"};
};

struct AvcConfig {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> sps;  // at least 4 bytes: profile, compatibility and level follow the header
  std::vector<std::uint8_t> pps;
};

struct AacConfig {
  std::uint32_t bitrate = 0;
  std::uint8_t object_type = 2;      // AAC LC
  std::uint8_t frequency_index = 3;  // 48 kHz
  std::uint8_t channel_config = 2;   // stereo
};

struct TrackDescription {
  std::uint32_t timescale = 0;
  std::string language = "und";
  std::variant<AvcConfig, AacConfig> codec;
};

struct Sample {
  std::uint32_t duration = 1;
  std::int32_t rendering_offset = 0;
  bool sync = false;
  std::span<const std::uint8_t> bytes;
  // The bytes stay where they are until `finish` has answered: the writer keeps the span.
  bool borrowed = false;
};

// A chunk is written out once it holds this many bytes, whatever time it covers.
inline constexpr std::size_t kChunkBytes = 4 * 1024 * 1024;

// The sample rate an AAC frequency index stands for (0 for the reserved ones).
std::uint32_t aac_sample_rate(std::uint8_t frequency_index);

class Mp4Writer {
 public:
  // Writes `ftyp` and the media data header into `file`, which the writer takes over.
  static std::expected<Mp4Writer, std::string> start(OutputFile file, const FileTypeBox& type,
                                                     std::uint32_t movie_timescale);
  Mp4Writer(Mp4Writer&&) noexcept;
  ~Mp4Writer();

  // The new track's number, counting from 1.
  std::expected<std::uint32_t, std::string> add_track(TrackDescription description);
  std::expected<void, std::string> write_sample(std::uint32_t track, const Sample& sample);
  // Writes what the tracks' open chunks hold (each closes there) and what the file buffers:
  // every sample given so far is then in the file.
  std::expected<void, std::string> flush();
  // Writes the last chunks and the movie box, patches the media data size and hands the
  // file back for its caller to commit.
  std::expected<OutputFile, std::string> finish();

  struct Track;

 private:
  Mp4Writer(OutputFile file, std::uint32_t movie_timescale);
  std::expected<void, std::string> write_chunk(Track& track);

  OutputFile file_;
  std::uint32_t movie_timescale_;
  std::uint64_t mdat_start_ = 0;
  std::vector<Track> tracks_;
};

}  // namespace orvex::replay::clip
