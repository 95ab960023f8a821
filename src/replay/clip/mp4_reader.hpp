#pragma once
// The MP4 box reader: the movie box of an ISO base media file and its tracks' samples, for
// a file that may be anything. Every size, count and offset is checked against the box
// that holds it and against the file, and nothing larger than the file's own bytes is
// allocated; a malformed file is an error text, never a crash.
//
// Threads: one reader belongs to one thread (it keeps a read position per track).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::replay::clip {

using ByteList = std::vector<std::uint8_t>;

// Top-level boxes besides the movie box that a file may hold; a file with more is refused.
inline constexpr std::size_t kMaxOuterBoxes = 1024;
// Movie fragments and their media data a fragmented file may hold, and the bytes of its
// fragment boxes read in all: each costs a read, so a file past them is given up on as one
// with too many other boxes is (a recorder's fragment every second or two makes hours of
// video; a file of tiny boxes is not walked to its end).
inline constexpr std::size_t kMaxFragmentBoxes = 1 << 14;
inline constexpr std::uint64_t kMaxFragmentBytes = std::uint64_t{64} << 20;

// Where the reader takes its bytes from: a file, or memory (tests and the fuzzer).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; the range lies within `size()`.
  virtual std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

std::unique_ptr<ByteSource> memory_source(std::span<const std::uint8_t> bytes);
// The file's size is taken by the caller (`size`), as the file it opened.
std::expected<std::unique_ptr<ByteSource>, std::string> file_source(const std::filesystem::path& path,
                                                                    std::uint64_t size);

// The "avc1" entry of a track.
struct AvcEntry {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<ByteList> sps;
  std::vector<ByteList> pps;
};

// An AAC description: an "mp4a" entry with an elementary-stream descriptor for MPEG-4 or
// MPEG-2 AAC and its audio-specific configuration.
struct AacEntry {
  std::uint32_t average_bitrate = 0;
  std::uint8_t object_type = 0;  // 0 when it does not fit the usual 5-bit field
  std::uint8_t frequency_index = 0;
  std::uint8_t channel_config = 0;
};

struct TrackInfo {
  std::uint32_t track_id = 0;
  std::uint16_t width = 0;  // the track header's picture size, whole pixels
  std::uint16_t height = 0;
  std::string handler;  // "vide", "soun", ...
  std::uint32_t timescale = 0;
  std::uint32_t sample_count = 0;
  std::uint64_t duration = 0;  // its samples' durations summed, in its timescale (read_movie_summary)
  std::string sample_entry;  // the first sample description's type
  std::optional<AvcEntry> avc;
  std::optional<AacEntry> aac;
};

struct SampleInfo {
  std::uint64_t start = 0;  // decode time: the sum of the durations before it
  std::uint32_t duration = 0;
  std::int32_t rendering_offset = 0;
  bool sync = false;
  std::uint64_t file_offset = 0;
  std::uint32_t size = 0;
};

struct Mp4Sample {
  SampleInfo info;
  ByteList bytes;
};

// What the samples read from one file may add up to: the file's own bytes. Samples of an
// intact file never pass that, so tables whose samples share bytes (or claim more than the
// file holds) are caught as they are read, before they multiply the file in memory.
class SampleBudget {
 public:
  static constexpr std::string_view kPast = "its samples add up to more bytes than the file holds";
  explicit SampleBudget(std::uint64_t file_bytes) : left_(file_bytes) {}
  // Takes the bytes of `sample`; false (nothing taken) when they pass what is left.
  bool take(const SampleInfo& sample) {
    if (sample.size > left_) return false;
    left_ -= sample.size;
    return true;
  }

 private:
  std::uint64_t left_;
};

struct TrackTables;

class Mp4Reader {
 public:
  // Reads the header: the top-level boxes and the movie box. Fragmented files are refused.
  static std::expected<Mp4Reader, std::string> open(std::unique_ptr<ByteSource> source);
  Mp4Reader(Mp4Reader&&) noexcept;
  ~Mp4Reader();

  const std::vector<TrackInfo>& tracks() const { return tracks_; }
  // The movie header's timescale and duration (0 and 0 without a movie header).
  std::uint32_t movie_timescale() const { return movie_timescale_; }
  std::uint64_t movie_duration() const { return movie_duration_; }

  // Sample `number` (from 1) of track `index` (from 0): none past the last sample.
  std::expected<std::optional<SampleInfo>, std::string> sample_info(std::size_t index, std::uint32_t number);
  std::expected<std::optional<Mp4Sample>, std::string> read_sample(std::size_t index, std::uint32_t number);

 private:
  Mp4Reader();
  std::expected<void, std::string> read_movie_header(std::span<const std::uint8_t> mvhd);
  std::unique_ptr<ByteSource> source_;
  std::vector<TrackInfo> tracks_;
  std::vector<TrackTables> tables_;
  std::uint32_t movie_timescale_ = 0;
  std::uint64_t movie_duration_ = 0;
};

// What a file's header tells of its movie, for a file that may be fragmented (the reader
// above refuses those): the tracks, with every fragment's samples counted in
// `sample_count`, and the duration in the movie timescale: the movie header's for a plain
// file; for a fragmented one the movie-extends header's, else the longest track's sum of
// its fragments' sample durations.
struct MovieSummary {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  bool fragmented = false;
  std::vector<TrackInfo> tracks;
};
std::expected<MovieSummary, std::string> read_movie_summary(ByteSource& source);

// The first SPS and PPS of a track's "avc1" entry; the error says which is missing.
std::expected<ByteList, std::string> first_sps(const TrackInfo& track);
std::expected<ByteList, std::string> first_pps(const TrackInfo& track);

}  // namespace orvex::replay::clip
