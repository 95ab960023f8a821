// The lossless trim export; see trim.hpp.
#include "replay/clip/trim.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "replay/clip/file_stem.hpp"
#include "replay/clip/mp4_reader.hpp"
#include "replay/clip/mp4_writer.hpp"
#include "settings/replay_config.hpp"
#include "settings/text.hpp"

namespace orvex::replay::clip {
namespace {

// Turns a time range in seconds into sample numbers on the source's tracks and copies those
// samples into a new MP4. The video range is picked first, because its first sample can lie before
// the requested start and decides where the audio begins. Picking reads only the sample tables;
// the sample bytes are read one at a time while copying. The output keeps its temporary name until
// the final commit, so an error on the way drops the file object, which removes it.
constexpr std::size_t kTrimWriteBuffer = 4 * 1024 * 1024;
using Failure = std::unexpected<std::string>;

// Seconds to ticks, truncated; negative and not-a-number give 0, too large the maximum.
std::uint64_t to_ticks(double seconds, std::uint32_t timescale) {
  double ticks = seconds * timescale;
  // Written as a negation because every comparison with not-a-number is false.
  if (!(ticks > 0)) return 0;
  // The constant is 2^64, which a double holds exactly; converting a value that large to the
  // integer would be undefined.
  if (ticks >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ticks);
}

// `ticks` of one timescale in another, truncated, exactly.
std::uint64_t rescale(std::uint64_t ticks, std::uint32_t from, std::uint32_t to) {
  // The product needs up to 96 bits. 135000 ticks at 90000 per second become 135000 * 48000 /
  // 90000 = 72000 at 48000. `from` must not be 0, so callers pass timescales through `nonzero`.
  unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * to / from;
  return scaled > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(scaled);
}

// A timescale of 0 in a damaged file would otherwise reach the division in `rescale`.
std::uint32_t nonzero(std::uint32_t timescale) { return timescale == 0 ? 1 : timescale; }

// The stretch of a track to copy: sample numbers `first` to `last`.
struct SampleRange {
  // Sample numbers count from 1, which leaves 0 free to mean an empty range.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // In ticks of the track's own timescale.
  std::uint64_t first_start = 0;
  bool empty() const { return first == 0; }
};

// From the last sync sample starting at or before `start` (else the first sample) to the
// last sample starting at or before `end`. Reads the tables only.
std::expected<SampleRange, std::string> video_range(Mp4Reader& reader, std::size_t track, std::uint64_t start,
                                                    std::uint64_t end) {
  SampleRange range;
  for (std::uint32_t n = 1; n <= reader.tracks()[track].sample_count; ++n) {
    auto info = reader.sample_info(track, n);
    if (!info) return Failure("Sample read error: " + info.error());
    if (!*info) continue;
    // Stopping here relies on start times that never fall from one sample to the next.
    if ((*info)->start > end) break;
    // With sync samples at 0, 60 and 120 and a start of 100, `first` moves from the sample at 0 to
    // the one at 60 and stays there, since 120 is past the start. The first readable sample is
    // taken even if it is not a sync sample.
    if (range.empty() || ((*info)->sync && (*info)->start <= start)) range.first = n, range.first_start = (*info)->start;
    range.last = n;
  }
  return range;
}

// The audio samples starting within [start, end], up to the first one that can't be read:
// the tables past it are damaged, and a damaged count may claim billions of samples.
SampleRange audio_range(Mp4Reader& reader, std::size_t track, std::uint64_t start, std::uint64_t end) {
  SampleRange range;
  for (std::uint32_t n = 1; n <= reader.tracks()[track].sample_count; ++n) {
    auto info = reader.sample_info(track, n);
    if (!info || !*info) break;
    if ((*info)->start > end) break;
    // A sample that began before `start` is left out even if it still sounds there. With 1024-tick
    // samples and a start of 72000, the one at 71680 is skipped and the copy begins at 72704.
    if ((*info)->start < start) continue;
    if (range.empty()) range.first = n, range.first_start = (*info)->start;
    range.last = n;
  }
  return range;
}

// Builds the output's AAC settings from the source's entry, replacing values outside the accepted
// ranges with the defaults of AacConfig. The bitrate is raised to at least 96000.
AacConfig output_aac(const AacEntry& aac) {
  AacConfig config;
  config.bitrate = std::max<std::uint32_t>(aac.average_bitrate, 96'000);
  config.object_type = aac.object_type != 0 ? aac.object_type : 2;
  config.frequency_index = aac.frequency_index < 13 ? aac.frequency_index : 3;
  // A source value of 2 is not listed because the fallback gives 2 as well; 0 and values above 7
  // also end up there.
  bool known = aac.channel_config == 1 || (aac.channel_config >= 3 && aac.channel_config <= 7);
  config.channel_config = known ? aac.channel_config : 2;
  return config;
}

// The opened clip and what was learnt from its tables. Tracks are kept as indices, which stay
// valid when the reader is moved.
struct Source {
  Mp4Reader reader;
  std::uint64_t size = 0;  // the file's bytes: more than every sample of an intact file
  std::size_t video = 0;
  std::optional<std::size_t> audio;  // an AAC track; other audio is not copied
  AvcConfig avc;
  // Never 0; used for both the movie and the video track of the output.
  std::uint32_t timescale = 1;
};

// Opens the clip and checks all that the video track needs before any output exists. Missing or
// non-AAC audio is no error: `audio` then stays empty.
std::expected<Source, std::string> open_source(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return Failure("Source clip not found: " + error.message());
  auto bytes = file_source(path, size);
  if (!bytes) return Failure("Failed to open source clip: " + bytes.error());
  auto reader = Mp4Reader::open(std::move(*bytes));
  if (!reader) return Failure("Invalid MP4 container: " + reader.error());
  const auto& tracks = reader->tracks();
  auto video = std::ranges::find(tracks, "vide", &TrackInfo::handler);
  if (video == tracks.end()) return Failure("No video track found in MP4");
  auto sps = first_sps(*video);
  // The writer takes profile, compatibility and level from the bytes after the SPS header, so a
  // shorter one is refused here.
  if (sps && sps->size() < 4) sps = std::unexpected("SPS shorter than 4 bytes");
  if (!sps) return Failure("Missing SPS in source MP4: " + sps.error());
  auto pps = first_pps(*video);
  if (!pps) return Failure("Missing PPS in source MP4: " + pps.error());
  AvcConfig avc{video->avc->width, video->avc->height, std::move(*sps), std::move(*pps)};
  // Taken before the reader is moved into the result, while the iterator and `tracks` still refer
  // to it.
  auto video_index = static_cast<std::size_t>(video - tracks.begin());
  auto timescale = nonzero(video->timescale);
  std::optional<std::size_t> audio_index;
  auto audio = std::ranges::find(tracks, "soun", &TrackInfo::handler);
  // Only the first sound track is considered; if it is not AAC, later ones are not tried.
  if (audio != tracks.end() && audio->aac) audio_index = static_cast<std::size_t>(audio - tracks.begin());
  return Source{std::move(*reader), size, video_index, audio_index, std::move(avc), timescale};
}

// The requested folder wins, then the source's own folder; a bare file name has no parent and
// falls through to the default configuration's folder.
std::filesystem::path output_folder(const TrimRequest& request) {
  std::string folder(settings::trim_white_space(request.output_directory.value_or("")));
  if (!folder.empty()) return std::filesystem::path(folder);
  auto parent = std::filesystem::path(request.source_path).parent_path();
  if (!parent.empty()) return parent;
  return settings::resolve_output_directory(settings::ReplayConfig{});
}

// The milliseconds keep successive exports of one project apart; a clock set before the epoch
// counts as 0.
std::string output_name(const TrimRequest& request) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  auto stem = sanitize_file_stem(request.project_name.value_or(""));
  return stem.empty() ? fmt::format("Edited_{}.mp4", ms) : fmt::format("Edited_{}_{}.mp4", stem, ms);
}

// Copies samples `range` of `track` into the writer's track `into`, taking their bytes off
// `budget` (shared by the tracks of one file).
std::expected<void, std::string> copy_samples(Source& source, std::size_t track, SampleRange range, Mp4Writer& writer,
                                              std::uint32_t into, bool is_video, SampleBudget& budget) {
  // The check for an empty range matters: its `first` and `last` are both 0, so the loop would
  // otherwise ask for sample 0.
  for (std::uint32_t n = range.first; !range.empty() && n <= range.last; ++n) {
    // The size is charged from the table before the bytes are read, so a damaged table can't make
    // the copy read more than the budget allows.
    auto described = source.reader.sample_info(track, n);
    if (described && *described && !budget.take(**described))
      return Failure(fmt::format("Invalid MP4 container: {}", SampleBudget::kPast));
    auto sample = source.reader.read_sample(track, n);
    // An unreadable video sample ends the export, while an unreadable audio sample is just left
    // out.
    if (!sample && is_video) return Failure("Sample read error: " + sample.error());
    if (!sample || !*sample) continue;
    const auto& info = (*sample)->info;
    // A duration of 0 becomes 1. Audio samples get no rendering offset and all count as sync
    // samples. `borrowed` stays false, so the bytes need not outlive the `write_sample` call.
    Sample out{std::max<std::uint32_t>(info.duration, 1), is_video ? info.rendering_offset : 0,
               is_video ? info.sync : true, (*sample)->bytes};
    if (auto written = writer.write_sample(into, out); !written) return written;
  }
  return {};
}

}  // namespace

namespace {

// Video is added first, as the writer asks, and all of its samples are written before the audio's.
// `finish` hands the file back uncommitted.
std::expected<OutputFile, std::string> write_output(Source& source, OutputFile file, SampleRange video,
                                                    SampleRange audio) {
  auto writer = Mp4Writer::start(std::move(file), FileTypeBox{}, source.timescale);
  if (!writer) return Failure(writer.error());
  auto video_track = writer->add_track({source.timescale, "und", source.avc});
  if (!video_track) return Failure(video_track.error());
  std::uint32_t audio_track = 0;
  if (!audio.empty()) {
    // A non-empty audio range exists only when `source.audio` is set, so both dereferences hold.
    const auto& info = source.reader.tracks()[*source.audio];
    auto added = writer->add_track({nonzero(info.timescale), "und", output_aac(*info.aac)});
    if (!added) return Failure(added.error());
    audio_track = *added;
  }
  // One budget of the source's size covers both tracks together.
  SampleBudget budget(source.size);
  if (auto copied = copy_samples(source, source.video, video, *writer, *video_track, true, budget); !copied)
    return Failure(copied.error());
  if (!audio.empty())
    if (auto copied = copy_samples(source, *source.audio, audio, *writer, audio_track, false, budget); !copied)
      return Failure(copied.error());
  return writer->finish();
}

}  // namespace

std::expected<std::string, std::string> export_trimmed_mp4(const TrimRequest& request) {
  auto source = open_source(request.source_path);
  if (!source) return Failure(source.error());
  auto start_ticks = to_ticks(std::max(request.start_sec, 0.0), source->timescale);
  auto end_ticks = to_ticks(request.end_sec, source->timescale);
  auto video = video_range(source->reader, source->video, start_ticks, end_ticks);
  if (!video) return Failure(video.error());
  if (video->empty()) return Failure("Selected trim range contains no video frames");
  SampleRange audio;
  if (source->audio) {
    auto audio_scale = nonzero(source->reader.tracks()[*source->audio].timescale);
    // Audio starts from the chosen key frame and not from the requested time: for a request at
    // 10.5 s with the key frame at 10 s, both tracks begin at 10 s.
    audio = audio_range(source->reader, *source->audio, rescale(video->first_start, source->timescale, audio_scale),
                        to_ticks(request.end_sec, audio_scale));
  }
  auto folder = output_folder(request);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Failure(error.message());
  // Created only after the range was found to hold video, so a refused request leaves no file
  // behind.
  auto file = OutputFile::create(folder / output_name(request), kTrimWriteBuffer);
  if (!file) return Failure(file.error());
  auto written = write_output(*source, std::move(*file), *video, audio);
  if (!written) return Failure(written.error());
  // An existing file of the same name is replaced.
  auto path = written->commit(true);
  if (!path) return Failure(path.error());
  return path->string();
}

}  // namespace orvex::replay::clip
