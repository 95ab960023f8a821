// The MP4 box writer; see mp4_writer.hpp. One function per box, in the order the boxes
// appear in the file.
#include "replay/clip/mp4_writer.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "replay/clip/box_buffer.hpp"

namespace orvex::replay::clip {

namespace {

// Writes an MP4 file front to back, holding the pending chunks and the sample tables in memory.
// start writes the file type and an open mdat header, add_track registers a track, and
// write_sample gathers samples per track until write_chunk appends them to the file and records
// where they went. finish writes the remaining chunks, builds the movie box from the Track records
// behind the media, and then patches the mdat size. It moves the file out, so it is the last call
// on a writer.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::array<std::uint32_t, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};

// Configurations 1 to 6 equal their channel count and 7 stands for eight channels. Configuration 0
// leaves the layout to the stream itself, and 2 is written for it.
std::uint16_t aac_channel_count(std::uint8_t channel_config) {
  if (channel_config == 7) return 8;
  return channel_config == 0 ? 2 : channel_config;
}

}  // namespace

std::uint32_t aac_sample_rate(std::uint8_t frequency_index) {
  // The index is the position in the table, so 3 gives 48000 and 4 gives 44100. Indices past the
  // table give 0, which callers must expect.
  return frequency_index < kAacRates.size() ? kAacRates[frequency_index] : 0;
}

// One track's state. The tables grow with write_sample and write_chunk until movie_box reads them,
// while the chunk fields describe just the samples not yet written and are reset by write_chunk.
struct Mp4Writer::Track {
  std::uint32_t number = 0;
  TrackDescription description;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // run length, duration
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;   // run length, offset
  bool any_offset = false;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> sync_numbers;
  std::vector<std::uint64_t> chunk_offsets;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // first chunk, samples per chunk
  std::uint64_t media_duration = 0;
  // Counted in the movie timescale, whereas media_duration is in the track's own.
  std::uint64_t movie_duration = 0;
  std::uint32_t largest_sample = 0;
  std::vector<std::uint8_t> chunk;                      // copied samples
  // These spans point into the caller's memory, which must stay valid and unchanged until
  // write_chunk has passed them to the file.
  std::vector<std::span<const std::uint8_t>> borrowed;  // or borrowed ones, never both
  bool chunk_borrowed = false;
  std::uint64_t chunk_bytes = 0;
  std::uint32_t chunk_samples = 0;
  std::uint64_t chunk_duration = 0;

  bool is_video() const { return std::holds_alternative<AvcConfig>(description.codec); }
};

namespace {

using Track = Mp4Writer::Track;

template <class T>
void add_run(std::vector<std::pair<std::uint32_t, T>>& runs, T value) {
  // Equal neighbours share a row: durations 3000, 3000, 3003 become (2, 3000) and (1, 3003).
  if (!runs.empty() && runs.back().second == value) ++runs.back().first;
  else runs.emplace_back(1, value);
}

void write_ftyp(BoxBuffer& b, const FileTypeBox& type) {
  auto box = b.open("ftyp");
  b.fourcc(type.major_brand);
  b.u32(type.minor_version);
  for (const auto& brand : type.compatible_brands) b.fourcc(brand);
  b.close(box);
}

void write_matrix(BoxBuffer& b) {
  // The identity matrix. The first two columns are 16.16 fixed point and the last is 2.30, so
  // 0x40000000 is also 1.0.
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) b.u32(v);
}

// A creation, modification, timescale/id and duration group in version 0 or 1.
void write_times(BoxBuffer& b, bool wide, std::uint32_t middle, std::uint64_t duration, bool reserved_after_id) {
  if (wide) {
    b.u64(0);
    b.u64(0);
  } else {
    b.u32(0);
    b.u32(0);
  }
  b.u32(middle);
  // The track header has a reserved word between its id and its duration; the movie and media
  // headers do not.
  if (reserved_after_id) b.u32(0);
  if (wide) b.u64(duration);
  else b.u32(static_cast<std::uint32_t>(duration));
}

void write_mvhd(BoxBuffer& b, std::uint32_t timescale, std::uint64_t duration, std::uint32_t next_track) {
  // Version 1 widens the times and the duration to 64 bits. The version and the field widths must
  // come from the same flag, or a player would misread everything behind them.
  bool wide = duration > kU32Max;
  auto box = b.open_full("mvhd", wide ? 1 : 0, 0);
  write_times(b, wide, timescale, duration, false);
  b.u32(0x00010000);  // rate 1.0
  b.u16(0x0100);      // volume 1.0
  b.zeros(10);
  write_matrix(b);
  b.zeros(24);
  b.u32(next_track);
  b.close(box);
}

void write_tkhd(BoxBuffer& b, const Track& t) {
  bool wide = t.movie_duration > kU32Max;
  auto box = b.open_full("tkhd", wide ? 1 : 0, 0x3);  // enabled, in movie
  write_times(b, wide, t.number, t.movie_duration, true);
  b.zeros(8);
  b.u16(0);                                // layer
  b.u16(t.is_video() ? 0 : 1);             // alternate group
  b.u16(t.is_video() ? 0 : 0x0100);        // volume
  b.u16(0);
  write_matrix(b);
  const auto* avc = std::get_if<AvcConfig>(&t.description.codec);
  // The size is 16.16 fixed point, so a width of 1920 is written as 0x07800000. Audio has no
  // picture and gets 0.
  b.u32(avc ? std::uint32_t{avc->width} << 16 : 0);
  b.u32(avc ? std::uint32_t{avc->height} << 16 : 0);
  b.close(box);
}

std::uint16_t packed_language(const std::string& lang) {
  std::uint16_t packed = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = i < lang.size() ? lang[i] : 'u';
    // Each letter becomes five bits, with 'a' as 1: "eng" is 5, 14, 7 and packs to 0x15C7.
    packed = static_cast<std::uint16_t>((packed << 5) | ((c - 0x60) & 0x1F));
  }
  return packed;
}

void write_mdhd(BoxBuffer& b, const Track& t) {
  bool wide = t.media_duration > kU32Max;
  auto box = b.open_full("mdhd", wide ? 1 : 0, 0);
  write_times(b, wide, t.description.timescale, t.media_duration, false);
  b.u16(packed_language(t.description.language));
  b.u16(0);
  b.close(box);
}

void write_hdlr(BoxBuffer& b, const Track& t) {
  auto box = b.open_full("hdlr", 0, 0);
  b.u32(0);
  b.fourcc(t.is_video() ? "vide" : "soun");
  b.zeros(12);
  std::string_view name = t.is_video() ? "VideoHandler" : "SoundHandler";
  b.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  b.u8(0);
  b.close(box);
}

void write_media_header(BoxBuffer& b, const Track& t) {
  if (t.is_video()) {
    auto box = b.open_full("vmhd", 0, 1);
    b.zeros(8);  // graphics mode, op colour
    b.close(box);
  } else {
    auto box = b.open_full("smhd", 0, 0);
    b.zeros(4);  // balance, reserved
    b.close(box);
  }
}

void write_dinf(BoxBuffer& b) {
  auto dinf = b.open("dinf");
  auto dref = b.open_full("dref", 0, 0);
  // The one entry here is what data reference 1 in the avc1 and mp4a entries points to.
  b.u32(1);
  auto url = b.open_full("url ", 0, 1);  // media in this file
  b.close(url);
  b.close(dref);
  b.close(dinf);
}

void write_avcc(BoxBuffer& b, const AvcConfig& avc) {
  auto box = b.open("avcC");
  b.u8(1);
  // Profile, compatibility and level follow the SPS's NAL header byte. add_track has refused an
  // SPS under 4 bytes, so these indices exist, and sets over 0xFFFF bytes, so the 16-bit lengths
  // below are exact.
  b.u8(avc.sps[1]);
  b.u8(avc.sps[2]);
  b.u8(avc.sps[3]);
  // Six reserved bits, then the length size minus one, here 3. The samples passed to write_sample
  // must therefore carry 4-byte NAL lengths.
  b.u8(0xFF);  // 4-byte NAL lengths
  b.u8(0xE1);  // one SPS
  b.u16(static_cast<std::uint16_t>(avc.sps.size()));
  b.bytes(avc.sps);
  b.u8(1);
  b.u16(static_cast<std::uint16_t>(avc.pps.size()));
  b.bytes(avc.pps);
  b.close(box);
}

void write_avc1(BoxBuffer& b, const AvcConfig& avc) {
  auto box = b.open("avc1");
  b.zeros(6);
  b.u16(1);  // data reference
  b.zeros(16);
  b.u16(avc.width);
  b.u16(avc.height);
  b.u32(0x00480000);  // 72 dpi
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);  // frame count
  b.zeros(32);
  b.u16(24);  // depth
  // Minus one as a 16-bit value: no colour table. It ends the 78 fixed bytes, behind which the
  // avcC box must start.
  b.u16(0xFFFF);
  write_avcc(b, avc);
  b.close(box);
}

void write_descriptor_header(BoxBuffer& b, std::uint8_t tag, std::uint8_t length) {
  b.u8(tag);
  b.u8(length);
}

void write_esds(BoxBuffer& b, const AacConfig& aac, std::uint32_t largest_sample) {
  auto box = b.open_full("esds", 0, 0);
  // The sum is the ES fields, then header and content of each nested descriptor: 25 bytes here and
  // 17 for the decoder configuration. A change to a nested field must change these sums too, and
  // each must stay below 128 to fit a one-byte length.
  write_descriptor_header(b, 0x03, 3 + 2 + 13 + 2 + 2 + 3);
  b.u16(0);  // ES id
  b.u8(0);
  write_descriptor_header(b, 0x04, 13 + 2 + 2);
  b.u8(0x40);                  // MPEG-4 audio
  b.u8((5 << 2) | 1);          // audio stream
  // The buffer size field has 24 bits, so a larger sample is capped at 0xFFFFFF instead of losing
  // its top bits.
  b.u24(std::min<std::uint32_t>(largest_sample, 0xFFFFFF));
  b.u32(aac.bitrate);
  b.u32(aac.bitrate);
  write_descriptor_header(b, 0x05, 2);
  // Object type 2, frequency index 4 and 2 channels give 0x1000 | 0x200 | 0x10 = 0x1210.
  // parse_esds takes the same layout apart.
  b.u16(static_cast<std::uint16_t>((aac.object_type & 0x1F) << 11 | (aac.frequency_index & 0xF) << 7 |
                                   (aac.channel_config & 0xF) << 3));
  write_descriptor_header(b, 0x06, 1);
  b.u8(0x02);
  b.close(box);
}

void write_mp4a(BoxBuffer& b, const AacConfig& aac, std::uint32_t largest_sample) {
  auto box = b.open("mp4a");
  b.zeros(6);
  b.u16(1);  // data reference
  b.zeros(8);
  b.u16(aac_channel_count(aac.channel_config));
  b.u16(16);  // sample size
  b.zeros(4);
  std::uint32_t rate = aac_sample_rate(aac.frequency_index);
  // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000. The rates 88200 and 96000 do not
  // fit 16 bits and are written as 0; the frequency index in the esds still tells them.
  b.u32(rate <= 0xFFFF ? rate << 16 : 0);
  write_esds(b, aac, largest_sample);
  b.close(box);
}

void write_stsd(BoxBuffer& b, const Track& t) {
  auto box = b.open_full("stsd", 0, 0);
  b.u32(1);
  if (const auto* avc = std::get_if<AvcConfig>(&t.description.codec)) write_avc1(b, *avc);
  else write_mp4a(b, std::get<AacConfig>(t.description.codec), t.largest_sample);
  b.close(box);
}

// A full box holding an entry count and one row per entry.
template <class Row, class WriteRow>
void write_table(BoxBuffer& b, std::string_view type, std::uint8_t version, const std::vector<Row>& rows,
                 WriteRow write_row) {
  auto box = b.open_full(type, version, 0);
  b.u32(static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) write_row(row);
  b.close(box);
}

void write_stts(BoxBuffer& b, const Track& t) {
  write_table(b, "stts", 0, t.stts, [&](auto run) {
    b.u32(run.first);
    b.u32(run.second);
  });
}

void write_stss(BoxBuffer& b, const Track& t) {
  // Written for audio too, and even without rows. An empty stss says that no sample is a sync
  // sample, while a missing one would say that all are, so the caller has to mark audio samples as
  // sync.
  write_table(b, "stss", 0, t.sync_numbers, [&](auto n) { b.u32(n); });
}

void write_ctts(BoxBuffer& b, const Track& t) {
  // Version 0 offsets are unsigned and version 1 offsets signed. The cast below keeps the bits, so
  // -1001 is written as 0xFFFFFC17 and needs version 1 to be read back as negative.
  bool negative = std::ranges::any_of(t.ctts, [](auto run) { return run.second < 0; });
  write_table(b, "ctts", negative ? 1 : 0, t.ctts, [&](auto run) {
    b.u32(run.first);
    b.u32(static_cast<std::uint32_t>(run.second));
  });
}

void write_stsc(BoxBuffer& b, const Track& t) {
  write_table(b, "stsc", 0, t.stsc, [&](auto entry) {
    b.u32(entry.first);
    b.u32(entry.second);
    b.u32(1);  // description index
  });
}

void write_chunk_offsets(BoxBuffer& b, const Track& t) {
  // Chunks are appended to the file, so the last offset is the largest and decides for the whole
  // table.
  bool wide = !t.chunk_offsets.empty() && t.chunk_offsets.back() > kU32Max;
  write_table(b, wide ? "co64" : "stco", 0, t.chunk_offsets, [&](auto offset) {
    if (wide) b.u64(offset);
    else b.u32(static_cast<std::uint32_t>(offset));
  });
}

void write_stsz(BoxBuffer& b, const Track& t) {
  auto box = b.open_full("stsz", 0, 0);
  bool common = !t.sizes.empty() && std::ranges::all_of(t.sizes, [&](auto s) { return s == t.sizes.front(); });
  b.u32(common ? t.sizes.front() : 0);
  b.u32(static_cast<std::uint32_t>(t.sizes.size()));
  if (!common)
    for (auto s : t.sizes) b.u32(s);
  b.close(box);
}

void write_stbl(BoxBuffer& b, const Track& t) {
  auto box = b.open("stbl");
  write_stsd(b, t);
  write_stts(b, t);
  write_stss(b, t);
  if (t.any_offset) write_ctts(b, t);
  write_stsc(b, t);
  write_stsz(b, t);
  write_chunk_offsets(b, t);
  b.close(box);
}

void write_trak(BoxBuffer& b, const Track& t) {
  auto trak = b.open("trak");
  write_tkhd(b, t);
  auto mdia = b.open("mdia");
  write_mdhd(b, t);
  write_hdlr(b, t);
  auto minf = b.open("minf");
  write_media_header(b, t);
  write_dinf(b);
  write_stbl(b, t);
  b.close(minf);
  b.close(mdia);
  b.close(trak);
}

std::vector<std::uint8_t> movie_box(std::uint32_t timescale, const std::vector<Track>& tracks) {
  BoxBuffer b;
  auto moov = b.open("moov");
  std::uint64_t duration = 0;
  // The movie lasts as long as its longest track; without tracks the duration stays 0.
  for (const auto& t : tracks) duration = std::max(duration, t.movie_duration);
  write_mvhd(b, timescale, duration, static_cast<std::uint32_t>(tracks.size() + 1));
  for (const auto& t : tracks) write_trak(b, t);
  b.close(moov);
  return b.data();
}

}  // namespace

Mp4Writer::Mp4Writer(OutputFile file, std::uint32_t movie_timescale)
    : file_(std::move(file)), movie_timescale_(movie_timescale) {}
// Moving and destroying the tracks needs the complete Track type, which is defined in this file.
Mp4Writer::Mp4Writer(Mp4Writer&&) noexcept = default;
Mp4Writer::~Mp4Writer() = default;

std::expected<Mp4Writer, std::string> Mp4Writer::start(OutputFile file, const FileTypeBox& type,
                                                       std::uint32_t movie_timescale) {
  if (movie_timescale == 0) return std::unexpected("movie timescale is 0");
  Mp4Writer writer(std::move(file), movie_timescale);
  BoxBuffer b;
  write_ftyp(b, type);
  // The file type box comes first in the file, so its length is the offset of the mdat header that
  // finish patches.
  writer.mdat_start_ = b.data().size();
  b.u32(0);  // patched by finish
  b.fourcc("mdat");
  b.u32(8);  // a "wide" box, the room for a 64-bit size
  b.fourcc("wide");
  if (auto written = writer.file_.write(b.data()); !written) return std::unexpected(written.error());
  return writer;
}

std::expected<std::uint32_t, std::string> Mp4Writer::add_track(TrackDescription description) {
  if (description.timescale == 0) return std::unexpected("track timescale is 0");
  if (const auto* avc = std::get_if<AvcConfig>(&description.codec)) {
    if (avc->sps.size() < 4) return std::unexpected("SPS shorter than 4 bytes");
    if (avc->sps.size() > 0xFFFF || avc->pps.size() > 0xFFFF) return std::unexpected("parameter set too large");
  }
  Track track;
  track.number = static_cast<std::uint32_t>(tracks_.size() + 1);
  track.description = std::move(description);
  tracks_.push_back(std::move(track));
  return tracks_.back().number;
}

std::expected<void, std::string> Mp4Writer::write_sample(std::uint32_t number, const Sample& sample) {
  if (number == 0 || number > tracks_.size()) return std::unexpected(fmt::format("no track {}", number));
  Track& t = tracks_[number - 1];
  // These limits keep the 32-bit casts of sizes and sample numbers below exact.
  if (t.sizes.size() >= kU32Max || sample.bytes.size() > kU32Max)
    return std::unexpected("sample count or size beyond 32 bits");
  // A chunk holds copied or borrowed samples; a change of kind starts a new chunk.
  if (t.chunk_samples > 0 && t.chunk_borrowed != sample.borrowed)
    if (auto written = write_chunk(t); !written) return written;
  // Set after the old chunk is written, because write_chunk reads this flag to choose between the
  // copied and the borrowed samples.
  t.chunk_borrowed = sample.borrowed;
  auto size = static_cast<std::uint32_t>(sample.bytes.size());
  t.sizes.push_back(size);
  t.largest_sample = std::max(t.largest_sample, size);
  add_run(t.stts, sample.duration);
  // Zero offsets are recorded as well: if a later sample has an offset, the table must also cover
  // the samples before it. write_stbl leaves the table out when any_offset stayed false.
  add_run(t.ctts, sample.rendering_offset);
  t.any_offset = t.any_offset || sample.rendering_offset != 0;
  // The size was pushed above, so the count is already this sample's number, starting from 1.
  if (sample.sync) t.sync_numbers.push_back(static_cast<std::uint32_t>(t.sizes.size()));
  t.media_duration += sample.duration;
  t.movie_duration += std::uint64_t{sample.duration} * movie_timescale_ / t.description.timescale;
  if (sample.borrowed) t.borrowed.push_back(sample.bytes);
  else t.chunk.insert(t.chunk.end(), sample.bytes.begin(), sample.bytes.end());
  ++t.chunk_samples;
  t.chunk_bytes += size;
  t.chunk_duration += sample.duration;
  // A chunk ends at one second of track time or at kChunkBytes, whichever comes first. With
  // 1024-tick samples at 48000, 46 samples make 47104 ticks and the 47th reaches 48128, which ends
  // it. The byte limit also ends chunks whose samples have no duration.
  if (t.chunk_duration >= t.description.timescale || t.chunk_bytes >= kChunkBytes) return write_chunk(t);
  return {};
}

std::expected<void, std::string> Mp4Writer::write_chunk(Track& t) {
  if (t.chunk_samples == 0) return {};
  // The position must be taken before the write, while it is still the chunk's start.
  t.chunk_offsets.push_back(file_.position());
  // A row holds until the next row's first chunk, so chunks of 47, 47 and 12 samples need just (1,
  // 47) and (3, 12).
  if (t.stsc.empty() || t.stsc.back().second != t.chunk_samples)
    t.stsc.emplace_back(static_cast<std::uint32_t>(t.chunk_offsets.size()), t.chunk_samples);
  // The result is kept so that the chunk is reset even when the write fails. Calling again would
  // not write these samples a second time.
  auto written = t.chunk_borrowed ? file_.write_gathered(t.borrowed) : file_.write(t.chunk);
  t.chunk.clear();
  t.borrowed.clear();
  t.chunk_bytes = 0;
  t.chunk_samples = 0;
  t.chunk_duration = 0;
  return written;
}

std::expected<void, std::string> Mp4Writer::flush() {
  // This ends each pending chunk early, so frequent calls make more and smaller chunks. Samples
  // may still follow, as the mdat size stays open until finish.
  for (auto& t : tracks_)
    if (auto written = write_chunk(t); !written) return written;
  return file_.flush();
}

std::expected<OutputFile, std::string> Mp4Writer::finish() {
  for (auto& t : tracks_)
    if (auto written = write_chunk(t); !written) return std::unexpected(written.error());
  // Taken after the last chunks and before the movie box, so that the media box ends where the
  // movie box begins.
  std::uint64_t mdat_size = file_.position() - mdat_start_;
  // Built once all chunks are written, since the chunk offsets and row counts are complete only
  // then.
  auto moov = movie_box(movie_timescale_, tracks_);
  if (auto written = file_.write(moov); !written) return std::unexpected(written.error());
  BoxBuffer header;
  if (mdat_size <= kU32Max) {
    // Just the four size bytes are replaced; the "mdat" type and the "wide" box behind them stay,
    // and the size counts both.
    header.u32(static_cast<std::uint32_t>(mdat_size));
  } else {
    // The 16 bytes cover the old header and the "wide" box exactly, so no sample moves and the
    // recorded chunk offsets stay right.
    header.u32(1);  // large size: the "wide" header becomes the 64-bit size
    header.fourcc("mdat");
    header.u64(mdat_size);
  }
  if (auto patched = file_.write_at(mdat_start_, header.data()); !patched) return std::unexpected(patched.error());
  return std::move(file_);
}

}  // namespace orvex::replay::clip
