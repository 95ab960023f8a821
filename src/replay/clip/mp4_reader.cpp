// The MP4 box reader; see mp4_reader.hpp. The header is read once into memory (the movie
// box, bounded by the file); samples are located from the tables with a running position
// per track, so reading a track in order costs one step per sample.
#include "replay/clip/mp4_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "replay/clip/box_parse.hpp"
#include "replay/clip/mp4_sample_entries.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/os_error.hpp"

namespace orvex::replay::clip {

namespace {

// Parses MP4 metadata over a ByteSource along two paths. Mp4Reader::open finds the movie box,
// refuses fragmented files and stores a TrackInfo and a TrackTables per track under the same
// index; sample_info then walks those tables with rewind, describe and advance, and read_sample
// fetches the bytes. read_movie_summary shares the outer walk and parse_trak, but accepts
// fragments and only adds up counts and durations. Sample calls change the position kept in the
// tables, so calls on one reader must not overlap. Malformed input comes back as an error string.
constexpr std::uint64_t kMaxMovieBox = 1ull << 30;

// Borrows the caller's bytes, which must outlive the source. read makes no range check of its own:
// the calls in this file compare offset and length with size() first.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class FileSource final : public ByteSource {
 public:
  FileSource(runtime::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // pread may deliver fewer bytes than asked, so the loop goes on at offset + done until out is
    // full. EINTR is retried; a return of 0 means the file ended inside the range and must be an
    // error, or the loop would never end.
    while (done < out.size()) {
      ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::system_category().message(errno));
      if (n == 0) return std::unexpected("unexpected end of file");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  runtime::UniqueFd fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

// The size is taken from the caller, not measured. It bounds the box walk and the sample checks,
// so a file that is really shorter shows up later as an end-of-file error from read.
std::expected<std::unique_ptr<ByteSource>, std::string> file_source(const std::filesystem::path& path,
                                                                    std::uint64_t size) {
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open())
    return std::unexpected(runtime::os_error_text(errno));
  return std::make_unique<FileSource>(std::move(fd), size);
}

// A track's sample tables, each checked against its box, and the running read position.
struct TrackTables {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // count, duration
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;   // count, offset
  std::optional<std::vector<std::uint32_t>> stss;             // none: every sample is a sync sample
  std::uint32_t common_size = 0;
  std::vector<std::uint32_t> sizes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // first chunk (from 1), samples per chunk
  std::vector<std::uint64_t> chunk_offsets;

  // The position: the sample `number` and everything needed to describe it.
  struct Position {
    std::uint32_t number = 0;  // 0: not started
    std::uint64_t time = 0;
    // The current row in each table. These only move forward; going back means a fresh Position
    // from rewind.
    std::size_t stts_index = 0, ctts_index = 0, stss_index = 0, stsc_index = 0;
    // Samples of the current stts and ctts rows already passed, set back to 0 when the row
    // changes.
    std::uint32_t stts_used = 0, ctts_used = 0;
    std::size_t chunk = 0;       // from 0
    std::uint32_t in_chunk = 0;  // samples of the chunk before this one
    std::uint64_t offset = 0;
  } at;
};

namespace {

// Reads a table that starts with 4 bytes of version and flags and a 32-bit row count. The count is
// compared with the bytes left before anything is reserved, so a false count cannot cause a huge
// allocation: 100 rows of 8 bytes need 800 bytes left. Dividing instead of multiplying also rules
// out overflow.
template <class Row, class ReadRow>
std::expected<std::vector<Row>, std::string> read_table(std::span<const std::uint8_t> payload, std::string_view type,
                                                        std::size_t row_bytes, ReadRow read_row) {
  ByteCursor c(payload);
  c.skip(4);
  std::uint64_t count = c.u32();
  if (c.failed() || count > c.left() / row_bytes)
    return std::unexpected(fmt::format("{} entry count {} exceeds its box", type, count));
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) rows.push_back(read_row(c));
  return rows;
}

// Replaces the table only once every row has been read; on an error the old contents stay. A
// repeated box of the same type therefore replaces the earlier rows rather than adding to them.
template <class Row, class ReadRow>
std::expected<void, std::string> fill(std::vector<Row>& into, std::span<const std::uint8_t> payload,
                                      std::string_view type, std::size_t row_bytes, ReadRow read_row) {
  auto rows = read_table<Row>(payload, type, row_bytes, read_row);
  if (!rows) return std::unexpected(rows.error());
  into = std::move(*rows);
  return {};
}

using Pair = std::pair<std::uint32_t, std::uint32_t>;
Pair read_pair(ByteCursor& c) {
  auto first = c.u32();
  return {first, c.u32()};
}

std::expected<void, std::string> parse_stsz(std::span<const std::uint8_t> payload, TrackTables& t, TrackInfo& info) {
  ByteCursor c(payload);
  c.skip(4);
  t.common_size = c.u32();
  info.sample_count = c.u32();
  if (c.failed()) return std::unexpected("stsz is truncated");
  // With a common size there is no list to read: sizes stays empty, describe uses common_size, and
  // the sample count is not tied to the length of this box.
  if (t.common_size != 0) return {};
  if (info.sample_count > c.left() / 4)
    return std::unexpected(fmt::format("stsz sample count {} exceeds its box", info.sample_count));
  t.sizes.resize(info.sample_count);
  for (auto& size : t.sizes) size = c.u32();
  return {};
}

std::expected<void, std::string> parse_stbl(std::span<const std::uint8_t> stbl, TrackTables& t, TrackInfo& info) {
  bool has_sizes = false;
  auto walked = for_each_box(stbl, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (type == "stsd") return parse_stsd(box, info);
    if (type == "stts") return fill(t.stts, box, type, 8, read_pair);
    if (type == "ctts")
      return fill(t.ctts, box, type, 8, [](ByteCursor& c) {
        auto count = c.u32();
        // The offset is taken as signed whatever the box version, so 0xFFFFFC00 becomes -1024
        // rather than a huge delay.
        return std::pair<std::uint32_t, std::int32_t>{count, static_cast<std::int32_t>(c.u32())};
      });
    if (type == "stss") {
      // Engaged before the rows are read, because an stss with no rows differs from a missing one:
      // with no rows no sample is a sync sample, with no box every sample is.
      t.stss.emplace();
      return fill(*t.stss, box, type, 4, [](ByteCursor& c) { return c.u32(); });
    }
    // The comma notes that an stsz was seen, even one with zero samples; without the note such a
    // track would be reported as having no sizes.
    if (type == "stsz") return has_sizes = true, parse_stsz(box, t, info);
    if (type == "stz2") return std::unexpected("compact sample sizes (stz2) are not supported");
    if (type == "stsc")
      return fill(t.stsc, box, type, 12, [](ByteCursor& c) {
        auto entry = read_pair(c);
        // Skips the row's sample description index, so the tables do not record which description
        // a chunk uses.
        c.skip(4);
        return entry;
      });
    // stco and co64 fill the same table, with 32-bit offsets widened, so the chunk walk need not
    // know which box the file had.
    if (type == "stco") return fill(t.chunk_offsets, box, type, 4, [](ByteCursor& c) -> std::uint64_t { return c.u32(); });
    if (type == "co64") return fill(t.chunk_offsets, box, type, 8, [](ByteCursor& c) { return c.u64(); });
    return {};
  });
  if (!walked) return walked;
  if (!has_sizes) return std::unexpected("track has no sample sizes (stsz)");
  return {};
}

std::expected<void, std::string> parse_media(std::span<const std::uint8_t> mdia, TrackTables& t, TrackInfo& info) {
  return for_each_box(mdia, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    ByteCursor c(box);
    if (type == "mdhd") {
      auto version = c.u8();
      // Skips the rest of version and flags, then the creation and modification times, which take
      // 8 bytes each in version 1 and 4 each otherwise.
      c.skip(3 + (version == 1 ? 16 : 8));
      info.timescale = c.u32();
      if (c.failed()) return std::unexpected("mdhd is truncated");
    } else if (type == "hdlr") {
      c.skip(8);
      info.handler = fourcc_text(c.u32());
      if (c.failed()) return std::unexpected("hdlr is truncated");
    } else if (type == "minf") {
      return for_each_box(box, [&](std::string_view inner, auto child) -> std::expected<void, std::string> {
        return inner == "stbl" ? parse_stbl(child, t, info) : std::expected<void, std::string>{};
      });
    }
    return {};
  });
}

std::expected<void, std::string> parse_trak(std::span<const std::uint8_t> trak, TrackTables& t, TrackInfo& info) {
  return for_each_box(trak, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (type == "tkhd") {
      ByteCursor c(box);
      auto version = c.u8();
      c.skip(3 + (version == 1 ? 16 : 8));
      info.track_id = c.u32();
      c.skip(4 + (version == 1 ? 8 : 4) + 8 + 8 + 36);  // reserved, duration, layer..volume, matrix
      // Track dimensions are 16.16 fixed point, so the shift keeps the whole pixels: 0x07800000
      // gives 1920.
      info.width = static_cast<std::uint16_t>(c.u32() >> 16);
      info.height = static_cast<std::uint16_t>(c.u32() >> 16);
      if (c.failed()) return std::unexpected("tkhd is truncated");
    }
    if (type == "mdia") return parse_media(box, t, info);
    return {};
  });
}

// The top-level boxes of a file: each costs a read, so a file of tiny boxes is given up on
// after kMaxOuterBoxes of them besides the movie box; a fragmented file's movie fragments
// and their media data count against kMaxFragmentBoxes instead.
struct OuterBox {
  std::string type;
  std::uint64_t payload = 0;  // offset of the box's contents
  std::uint64_t size = 0;     // bytes of the contents
};

// Walks the file from box to box, reading only headers and handing each box's place to visit. An
// error from visit ends the walk. Contents are never loaded here, so large media data costs no
// more than its header.
template <class Visit>
std::expected<void, std::string> for_each_outer_box(ByteSource& source, Visit&& visit) {
  std::uint64_t offset = 0, end = source.size();
  std::size_t outer = 0, fragments = 0;
  bool seen_moov = false;
  while (offset < end) {
    std::uint8_t header[16];
    std::uint64_t left = end - offset;
    if (left < 8) return std::unexpected("truncated box header at the end of the file");
    if (auto read = source.read(offset, {header, 8}); !read) return std::unexpected(read.error());
    ByteCursor c({header, 8});
    std::uint64_t size = c.u32(), header_size = 8;
    std::string type = fourcc_text(c.u32());
    // A 32-bit size of 1 announces a 64-bit size after the type, making the header 16 bytes long;
    // 0 means the box runs to the end of the file.
    if (size == 1) {
      if (left < 16) return std::unexpected("truncated large size at the end of the file");
      if (auto read = source.read(offset + 8, {header + 8, 8}); !read) return std::unexpected(read.error());
      size = ByteCursor({header + 8, 8}).u64();
      header_size = 16;
    } else if (size == 0) {
      size = left;
    }
    // The size includes the header, so a smaller one is malformed, and refusing it guarantees that
    // offset moves on by at least 8 bytes each round. Comparing with left avoids an overflowing
    // offset + size.
    if (size < header_size || size > left)
      return std::unexpected(fmt::format("box '{}' at {} has size {} beyond the file", type, offset, size));
    // An mdat counts as a fragment box only after the first moof. The boxes ftyp, moov, moof,
    // mdat, moof, mdat give outer 1 and fragments 4; a second moov would count as an outer box.
    if (type == "moof" || (fragments > 0 && type == "mdat")) {
      if (++fragments > kMaxFragmentBoxes)
        return std::unexpected(fmt::format("more than {} movie fragment boxes", kMaxFragmentBoxes));
    } else if (type == "moov" && !seen_moov) {
      seen_moov = true;
    } else if (++outer > kMaxOuterBoxes) {
      return std::unexpected(fmt::format("more than {} boxes outside the movie box", kMaxOuterBoxes));
    }
    if (auto visited = visit(OuterBox{std::move(type), offset + header_size, size - header_size}); !visited)
      return visited;
    offset += size;
  }
  return {};
}

// The movie box's place in the file; fragments are refused.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> find_movie_box(ByteSource& source) {
  // The first moov wins, but the walk still covers the whole file, since a moof after it must be
  // refused too.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;
  auto walked = for_each_outer_box(source, [&](const OuterBox& box) -> std::expected<void, std::string> {
    if (box.type == "moof" || box.type == "mvex" || box.type == "sidx")
      return std::unexpected("fragmented MP4 is not supported");
    if (box.type == "moov" && !moov) moov = {box.payload, box.size};
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!moov) return std::unexpected("no movie box (moov)");
  // Checked before read_box allocates a buffer of this size; the limit is 1 GiB.
  if (moov->second > kMaxMovieBox) return std::unexpected("movie box is too large");
  return *moov;
}

std::expected<ByteList, std::string> read_box(ByteSource& source, std::uint64_t offset, std::uint64_t size) {
  ByteList bytes(static_cast<std::size_t>(size));
  if (auto read = source.read(offset, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

}  // namespace

// Defaulted here because tables_ holds TrackTables, which is defined in this file, and
// constructing, moving or destroying that container needs the complete type.
Mp4Reader::Mp4Reader() = default;
Mp4Reader::Mp4Reader(Mp4Reader&&) noexcept = default;
Mp4Reader::~Mp4Reader() = default;

// Takes over the source. The movie box is held in memory only during this call; afterwards the
// parsed tables answer where samples lie and the source is read just for sample bytes.
std::expected<Mp4Reader, std::string> Mp4Reader::open(std::unique_ptr<ByteSource> source) {
  auto place = find_movie_box(*source);
  if (!place) return std::unexpected(place.error());
  auto moov = read_box(*source, place->first, place->second);
  if (!moov) return std::unexpected(moov.error());
  Mp4Reader reader;
  auto walked = for_each_box(*moov, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (type == "mvex") return std::unexpected("fragmented MP4 is not supported");
    if (type == "mvhd") return reader.read_movie_header(box);
    if (type != "trak") return {};
    TrackInfo info;
    TrackTables tables;
    if (auto parsed = parse_trak(box, tables, info); !parsed) return parsed;
    // Both lists grow together and only after the whole trak has parsed, so one index always means
    // the same track in tracks_ and tables_.
    reader.tracks_.push_back(std::move(info));
    reader.tables_.push_back(std::move(tables));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  reader.source_ = std::move(source);
  return reader;
}

namespace {

// Puts the position on sample 1 at the start of the first chunk. The checks for chunk offsets and
// an stsc row are what lets describe and advance index stsc directly. On failure number stays 0,
// so the next request tries again.
std::expected<void, std::string> rewind(TrackTables& t) {
  t.at = {};
  if (t.chunk_offsets.empty()) return std::unexpected("track has samples but no chunk offsets");
  if (t.stsc.empty() || t.stsc.front().first != 1) return std::unexpected("stsc does not start at chunk 1");
  t.at.number = 1;
  t.at.offset = t.chunk_offsets.front();
  return {};
}

template <class Row>
void skip_empty_runs(const std::vector<Row>& runs, std::size_t& index) {
  while (index < runs.size() && runs[index].first == 0) ++index;
}

// Uses up one sample of a run. With rows (2, 512) and (1, 1024), the first call leaves used at 1
// and the second moves to row 1 with used back at 0. Past the last row it does nothing, which is
// how a short ctts is tolerated.
template <class Row>
void use_one(const std::vector<Row>& runs, std::size_t& index, std::uint32_t& used) {
  if (index >= runs.size()) return;
  if (++used >= runs[index].first) {
    ++index;
    used = 0;
  }
}

// The sample at the track's position, checked against the tables and the file.
std::expected<SampleInfo, std::string> describe(TrackTables& t, std::uint64_t file_size) {
  auto& at = t.at;
  // Rows with a count of 0 must be passed before the lookup; otherwise their value would be given
  // to a sample, and use_one would spend that sample on them.
  skip_empty_runs(t.stts, at.stts_index);
  skip_empty_runs(t.ctts, at.ctts_index);
  if (at.stts_index >= t.stts.size()) return std::unexpected(fmt::format("stts does not cover sample {}", at.number));
  if (at.chunk >= t.chunk_offsets.size())
    return std::unexpected(fmt::format("sample {} lies beyond the last chunk", at.number));
  if (t.stsc[at.stsc_index].second == 0)
    return std::unexpected(fmt::format("stsc gives chunk {} no samples", at.chunk + 1));
  SampleInfo info;
  info.start = at.time;
  info.duration = t.stts[at.stts_index].second;
  // Samples beyond the ctts rows, or in a track without them, get offset 0, whereas stts has to
  // cover every sample.
  info.rendering_offset = at.ctts_index < t.ctts.size() ? t.ctts[at.ctts_index].second : 0;
  // stss lists sample numbers in rising order, so its index only moves forward. With rows 1 and
  // 31, samples 2 to 30 wait at row 31 and are not sync samples.
  if (t.stss) {
    while (at.stss_index < t.stss->size() && (*t.stss)[at.stss_index] < at.number) ++at.stss_index;
    info.sync = at.stss_index < t.stss->size() && (*t.stss)[at.stss_index] == at.number;
  } else {
    info.sync = true;
  }
  info.file_offset = at.offset;
  // Sample numbers start at 1 and the list at 0. sample_info has already limited the number to the
  // sample count, which is the length parse_stsz gave the list.
  info.size = t.common_size != 0 ? t.common_size : t.sizes[at.number - 1];
  // Two comparisons in place of offset + size, which could wrap around for a large 64-bit chunk
  // offset.
  if (info.file_offset > file_size || info.size > file_size - info.file_offset)
    return std::unexpected(fmt::format("sample {} lies beyond the end of the file", at.number));
  return info;
}

// Moves to the next sample; current must be what describe gave for this very position, since its
// duration and size are added to the running time and offset.
void advance(TrackTables& t, const SampleInfo& current) {
  auto& at = t.at;
  at.time += current.duration;
  use_one(t.stts, at.stts_index, at.stts_used);
  use_one(t.ctts, at.ctts_index, at.ctts_used);
  at.offset += current.size;
  // Samples lie back to back within a chunk, and a new chunk takes its offset from the table. An
  // stsc row holds until the next row's first chunk: with (1, 3) and (3, 2), chunks 1 and 2 hold
  // three samples each, so after sample 6 chunk becomes 2, counted from 0, and the second row
  // applies. After the last chunk the offset is left alone and describe reports the error.
  if (++at.in_chunk >= t.stsc[at.stsc_index].second) {
    ++at.chunk;
    at.in_chunk = 0;
    if (at.chunk < t.chunk_offsets.size()) at.offset = t.chunk_offsets[at.chunk];
    while (at.stsc_index + 1 < t.stsc.size() && t.stsc[at.stsc_index + 1].first <= at.chunk + 1) ++at.stsc_index;
  }
  ++at.number;
}

}  // namespace

namespace {

std::expected<void, std::string> parse_mvhd(std::span<const std::uint8_t> mvhd, std::uint32_t& timescale,
                                            std::uint64_t& duration) {
  ByteCursor c(mvhd);
  auto version = c.u8();
  c.skip(3 + (version == 1 ? 16 : 8));
  timescale = c.u32();
  // The duration also widens to 64 bits in version 1; it is in units of the movie timescale, not
  // of a track's.
  duration = version == 1 ? c.u64() : c.u32();
  if (c.failed()) return std::unexpected("mvhd is truncated");
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Multiplies in 128 bits so that the overflow test sees the true product; a result too large
// becomes UINT64_MAX instead of wrapping to a small duration.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

// A fragmented track's totals: its default sample duration (from "trex") and what its
// fragments add up to.
struct FragmentTrack {
  std::uint32_t default_duration = 0;
  std::uint64_t samples = 0;
  std::uint64_t duration = 0;  // track timescale
};

// Relies on totals running parallel to tracks. The pointer goes into the vector, so totals must
// not grow while it is in use; read_movie_summary adds the last entry before any lookup. With
// duplicate ids the first track wins.
FragmentTrack* fragment_track(std::vector<TrackInfo>& tracks, std::vector<FragmentTrack>& totals, std::uint32_t id) {
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].track_id == id) return &totals[i];
  return nullptr;
}

std::expected<void, std::string> parse_mvex(std::span<const std::uint8_t> mvex, MovieSummary& summary,
                                            std::vector<FragmentTrack>& totals, std::uint64_t& extends_duration) {
  return for_each_box(mvex, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    ByteCursor c(box);
    if (type == "mehd") {
      auto version = c.u8();
      c.skip(3);
      extends_duration = version == 1 ? c.u64() : c.u32();
      if (c.failed()) return std::unexpected("mehd is truncated");
    } else if (type == "trex") {
      c.skip(4);
      auto id = c.u32();
      c.skip(4);
      auto duration = c.u32();
      if (c.failed()) return std::unexpected("trex is truncated");
      // A trex for an id that no trak has is ignored.
      if (auto* track = fragment_track(summary.tracks, totals, id)) track->default_duration = duration;
    }
    return {};
  });
}

// One track fragment: its header names the track and may override the default duration;
// each run adds its samples, with their own durations or the default's.
std::expected<void, std::string> parse_traf(std::span<const std::uint8_t> traf, MovieSummary& summary,
                                            std::vector<FragmentTrack>& totals) {
  // Both values carry over from tfhd to the trun boxes after it, so child order matters: a trun
  // before any tfhd adds nothing.
  FragmentTrack* track = nullptr;
  std::uint32_t default_duration = 0;
  return for_each_box(traf, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    ByteCursor c(box);
    if (type == "tfhd") {
      auto flags = c.u32() & 0xFFFFFF;
      auto id = c.u32();
      // Optional fields are present only when their flag is set, so the base data offset (8 bytes)
      // and description index (4 bytes) must be passed by flag to reach the default duration.
      c.skip((flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0));
      track = fragment_track(summary.tracks, totals, id);
      if (track) default_duration = track->default_duration;
      if (flags & 0x08) default_duration = c.u32();
      if (c.failed()) return std::unexpected("tfhd is truncated");
    } else if (type == "trun") {
      if (!track) return {};  // a run of a track the movie box does not have
      auto flags = c.u32() & 0xFFFFFF;
      std::uint64_t count = c.u32();
      c.skip((flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0));
      // Each of the four flags adds a 4-byte field to every row. Flags 0x301 mean a 4-byte data
      // offset to skip and rows of 8 bytes; the duration comes first, so the loop reads it and
      // skips the other 4.
      std::size_t per_sample = 4 * static_cast<std::size_t>(((flags >> 8) & 1) + ((flags >> 9) & 1) +
                                                            ((flags >> 10) & 1) + ((flags >> 11) & 1));
      // Rows without fields take no space, so the box cannot bound their count. No loop depends on
      // it then, because the 0x100 case always has at least 4 bytes per row.
      if (c.failed() || (per_sample > 0 && count > c.left() / per_sample))
        return std::unexpected(fmt::format("trun sample count {} exceeds its box", count));
      track->samples = saturating_add(track->samples, count);
      if (flags & 0x100) {
        for (std::uint64_t i = 0; i < count; ++i) {
          track->duration = saturating_add(track->duration, c.u32());
          c.skip(per_sample - 4);
        }
      } else {
        track->duration = saturating_add(track->duration, saturating_product(count, default_duration));
      }
    }
    return {};
  });
}

}  // namespace

std::expected<void, std::string> Mp4Reader::read_movie_header(std::span<const std::uint8_t> mvhd) {
  return parse_mvhd(mvhd, movie_timescale_, movie_duration_);
}

std::expected<MovieSummary, std::string> read_movie_summary(ByteSource& source) {
  std::optional<OuterBox> moov;
  std::vector<OuterBox> fragments;
  // Only places are noted during the walk. Fragments are parsed after the movie box, whose tracks
  // they refer to by id, wherever the two stand in the file.
  auto walked = for_each_outer_box(source, [&](OuterBox box) -> std::expected<void, std::string> {
    if (box.type == "moov" && !moov) moov = std::move(box);
    else if (box.type == "moof") fragments.push_back(std::move(box));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!moov) return std::unexpected("no movie box (moov)");
  if (moov->size > kMaxMovieBox) return std::unexpected("movie box is too large");
  auto moov_bytes = read_box(source, moov->payload, moov->size);
  if (!moov_bytes) return std::unexpected(moov_bytes.error());

  MovieSummary summary;
  std::vector<FragmentTrack> totals;
  std::optional<ByteList> mvex;
  auto movie = for_each_box(*moov_bytes, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (type == "mvhd") return parse_mvhd(box, summary.timescale, summary.duration);
    // Kept for later because its trex boxes are matched by track id and a trak may still follow
    // it.
    if (type == "mvex" && !mvex) mvex.emplace(box.begin(), box.end());
    if (type != "trak") return {};
    TrackInfo info;
    TrackTables tables;
    if (auto parsed = parse_trak(box, tables, info); !parsed) return parsed;
    summary.tracks.push_back(std::move(info));
    FragmentTrack& total = totals.emplace_back();  // starting with the movie box's own samples
    // The sum of count times duration over the stts rows: (100, 512) and (1, 256) give 51456 in
    // the track's timescale.
    for (auto [count, duration] : tables.stts)
      total.duration = saturating_add(total.duration, saturating_product(count, duration));
    summary.tracks.back().duration = total.duration;
    return {};
  });
  if (!movie) return std::unexpected(movie.error());
  summary.fragmented = mvex || !fragments.empty();
  // Without fragments the duration stays the one from mvhd, and the track totals are already
  // complete.
  if (!summary.fragmented) return summary;

  std::uint64_t extends_duration = 0;
  if (mvex)
    if (auto parsed = parse_mvex(*mvex, summary, totals, extends_duration); !parsed)
      return std::unexpected(parsed.error());
  std::uint64_t fragment_bytes = 0;
  for (const auto& fragment : fragments) {
    // The limit applies to the sum over all moof boxes and is checked before each one is read.
    fragment_bytes += fragment.size;
    if (fragment_bytes > kMaxFragmentBytes)
      return std::unexpected(fmt::format("movie fragment boxes hold more than {} bytes", kMaxFragmentBytes));
    auto bytes = read_box(source, fragment.payload, fragment.size);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = for_each_box(*bytes, [&](std::string_view type, auto box) -> std::expected<void, std::string> {
      return type == "traf" ? parse_traf(box, summary, totals) : std::expected<void, std::string>{};
    });
    if (!parsed) return std::unexpected(parsed.error());
  }
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < summary.tracks.size(); ++i) {
    auto& track = summary.tracks[i];
    // Movie box samples plus fragment samples, capped because the field has 32 bits.
    track.sample_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(saturating_add(track.sample_count, totals[i].samples), UINT32_MAX));
    track.duration = totals[i].duration;
    // A timescale of 0 would divide by zero, so such a track does not take part. Otherwise the
    // total is converted to movie units, multiplying first to keep precision: 480000 at 48000 per
    // second with a movie timescale of 1000 gives 10000.
    if (track.timescale != 0)
      longest = std::max(longest, saturating_product(totals[i].duration, summary.timescale) / track.timescale);
  }
  // A nonzero duration from mehd wins; otherwise the longer of the mvhd value and the longest
  // track is used.
  summary.duration = extends_duration != 0 ? extends_duration : std::max(summary.duration, longest);
  return summary;
}

// Answers no value for number 0 or one past the last sample, so a caller can read until nothing
// comes back; a bad track index or broken tables are errors.
std::expected<std::optional<SampleInfo>, std::string> Mp4Reader::sample_info(std::size_t index,
                                                                             std::uint32_t number) {
  if (index >= tables_.size()) return std::unexpected(fmt::format("no track {}", index));
  if (number == 0 || number > tracks_[index].sample_count) return std::nullopt;
  auto& t = tables_[index];
  // Going back starts over from sample 1, while asking for the current sample again needs no step.
  // After sample 9, sample 10 costs one advance, but sample 5 costs a rewind and four.
  if (t.at.number == 0 || t.at.number > number)
    if (auto rewound = rewind(t); !rewound) return std::unexpected(rewound.error());
  // Every sample on the way is described, because advance needs its size and duration, so a broken
  // sample also blocks those after it.
  while (true) {
    auto info = describe(t, source_->size());
    if (!info) return std::unexpected(info.error());
    if (t.at.number == number) return *info;
    advance(t, *info);
  }
}

std::expected<std::optional<Mp4Sample>, std::string> Mp4Reader::read_sample(std::size_t index,
                                                                            std::uint32_t number) {
  auto info = sample_info(index, number);
  if (!info) return std::unexpected(info.error());
  if (!*info) return std::nullopt;
  // describe has checked the size against the file, so the buffer cannot be larger than the
  // source.
  Mp4Sample sample{**info, ByteList((*info)->size)};
  if (auto read = source_->read(sample.info.file_offset, sample.bytes); !read) return std::unexpected(read.error());
  return sample;
}

// Answers a copy of the first SPS and ignores further ones; a track without AVC data and an avcC
// without an SPS give different errors.
std::expected<ByteList, std::string> first_sps(const TrackInfo& track) {
  if (!track.avc) return std::unexpected("track has no avc1 sample entry");
  if (track.avc->sps.empty()) return std::unexpected("avcC holds no SPS");
  return track.avc->sps.front();
}

std::expected<ByteList, std::string> first_pps(const TrackInfo& track) {
  if (!track.avc) return std::unexpected("track has no avc1 sample entry");
  if (track.avc->pps.empty()) return std::unexpected("avcC holds no PPS");
  return track.avc->pps.front();
}

}  // namespace orvex::replay::clip
