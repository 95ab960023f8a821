// Clip files from ring snapshots; see clip_writer.hpp.
#include "replay/clip/clip_writer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "replay/clip/mp4_writer.hpp"
#include "runtime/exception_text.hpp"

namespace orvex::replay::clip {
namespace {

// Only the boxes pass through the buffer: the ring's payloads are written from where they lie.
constexpr std::size_t kClipWriteBuffer = 256 * 1024;
constexpr std::uint64_t kAudioTailUs = 50'000;
constexpr std::uint64_t kAacFrameUs = 1024 * 1'000'000 / 48'000;
// Audio ending this far before the newest picture is not being delivered: the picture is
// kept whole.
constexpr std::uint64_t kStalledAudioUs = 1'000'000;

ReplayError mux_failed(std::string text) { return ReplayError::with_text(ReplayErrorKind::MuxFailed, std::move(text)); }

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The video units of the clip in order: every kept closed group, then the open group.
std::vector<const EncodedVideoUnit*> clip_units(const ClipWriteInput& input) {
  std::vector<const EncodedVideoUnit*> units;
  for (const auto& gop : input.groups)
    for (const auto& unit : gop->units) units.push_back(&unit);
  if (input.open)
    for (const auto& unit : input.open->units) units.push_back(&unit);
  return units;
}

// A unit lasts until the next unit's timestamp, so frames the capture dropped or skipped on
// a still screen keep the track's times equal to the captured ones; the last unit keeps its
// own duration. A duration is at least 1.
std::uint32_t video_duration(const EncodedVideoUnit& unit, const EncodedVideoUnit* next) {
  std::uint64_t duration = unit.duration_us;
  if (next != nullptr && next->pts_us > unit.pts_us) duration = next->pts_us - unit.pts_us;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(duration, 1, std::numeric_limits<std::uint32_t>::max()));
}

// The end of the newest picture of a snapshot; none without video.
std::optional<std::uint64_t> newest_video_end(const RingSnapshot& snapshot) {
  if (snapshot.open) return snapshot.open->end_us;
  if (!snapshot.gops.empty()) return snapshot.gops.back()->end_us;
  return std::nullopt;
}

std::uint64_t chunk_end(const AudioChunk& chunk) {
  return chunk.pts_us + std::uint64_t{chunk.frames} * 1'000'000 / 48'000;
}

// Where the newest chunk of `audio` ends; none without audio.
std::optional<std::uint64_t> audio_end_of(std::span<const AudioChunk> audio) {
  if (audio.empty()) return std::nullopt;
  return chunk_end(audio.back());
}

// True while the audio is delivered but has not yet reached `video_end`.
bool audio_lags(std::optional<std::uint64_t> audio_end, std::uint64_t video_end) {
  return audio_end && *audio_end < video_end && *audio_end + kStalledAudioUs >= video_end;
}

std::uint64_t unit_end(const EncodedVideoUnit& unit) { return unit.pts_us + unit.duration_us; }

// Drops the pictures of a group that end after `end_us`.
void drop_pictures_after(Gop& gop, std::uint64_t end_us) {
  while (!gop.units.empty() && unit_end(gop.units.back()) > end_us) {
    gop.bytes -= std::min(gop.bytes, byte_length(gop.units.back().data));
    gop.units.pop_back();
  }
  if (!gop.units.empty()) gop.end_us = unit_end(gop.units.back());
}

// Ends the snapshot's picture at `end_us`: the pictures that end after it are dropped from
// the open group, then from the closed groups from the newest (a closed group is copied
// before it is cut: the ring and other saves share it; the copy shares the payloads). The
// units are in presentation order (the encoders make no B-frames), so what is left decodes.
// False, with the snapshot untouched, when no picture would be left.
bool end_picture_at(RingSnapshot& snapshot, std::uint64_t end_us) {
  const Gop& first = snapshot.gops.empty() ? *snapshot.open : *snapshot.gops.front();
  if (first.units.empty() || unit_end(first.units.front()) > end_us) return false;
  if (snapshot.open) {
    drop_pictures_after(*snapshot.open, end_us);
    if (!snapshot.open->units.empty()) return true;
    snapshot.open.reset();
  }
  while (!snapshot.gops.empty() && snapshot.gops.back()->end_us > end_us) {
    Gop cut = *snapshot.gops.back();
    snapshot.gops.pop_back();
    drop_pictures_after(cut, end_us);
    if (!cut.units.empty()) snapshot.gops.push_back(std::make_shared<const Gop>(std::move(cut)));
  }
  return true;
}

// Makes the snapshot's tracks end within one AAC frame of each other. Sound that lags the
// picture by less than `kStalledAudioUs` (a mixer behind, or stopped) ends the picture;
// then every chunk that starts at or after the picture's end is left out, so the sound ends
// less than one frame after it. Sound further behind is not being delivered: the picture
// stays whole and the writer carries the sound to its end with silence.
void end_tracks_together(RingSnapshot& snapshot) {
  auto end = newest_video_end(snapshot);
  if (!end) return;
  if (const auto audio_end = audio_end_of(snapshot.audio); audio_lags(audio_end, *end)) {
    if (end_picture_at(snapshot, *audio_end)) end = newest_video_end(snapshot);
  }
  std::erase_if(snapshot.audio, [end](const AudioChunk& chunk) { return chunk.pts_us >= *end; });
}

// True when the snapshot's sound is still being delivered but has not reached its newest
// picture's end.
bool sound_lags(const RingSnapshot& snapshot) {
  const auto end = newest_video_end(snapshot);
  return end && audio_lags(audio_end_of(snapshot.audio), *end);
}

std::span<const std::uint8_t> payload(const SharedBytes& data) {
  return data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>();
}

// The base and end of the clip's video: from the first kept group to the newest end.
std::pair<std::uint64_t, std::uint64_t> video_span(const ClipWriteInput& input) {
  if (input.groups.empty()) return {input.open->start_us, input.open->end_us};
  std::uint64_t end = input.open ? input.open->end_us : input.groups.back()->end_us;
  return {input.groups.front()->start_us, end};
}

// Silent frames for the time between the clip's first picture and its first sound (in the
// first seconds of a run the mixer's first period starts after the first picture): both
// tracks start at the file's 0, so without them the sound would play early by that gap, and
// end early by as much. The sound then starts less than one frame after the picture.
std::vector<AudioChunk> silent_lead_in(std::uint64_t base_us, std::uint64_t first_audio_us) {
  std::vector<AudioChunk> silence;
  const std::uint64_t gap_frames = (first_audio_us - std::min(first_audio_us, base_us)) * 48'000 / 1'000'000;
  for (std::uint64_t k = gap_frames / 1024; k > 0; --k)
    silence.push_back({silent_aac_frame(), first_audio_us - k * 1024 * 1'000'000 / 48'000, 1024});
  return silence;
}

// Silent frames from where the sound stops to the picture's end, when no mixer delivered the
// sound of the clip's last moments: the sound then ends less than one frame after the picture
// rather than leaving it to end in a track without sound.
std::vector<AudioChunk> silent_tail(std::uint64_t audio_end_us, std::uint64_t end_us) {
  std::vector<AudioChunk> silence;
  for (std::uint64_t pts = audio_end_us; pts < end_us; pts += kAacFrameUs)
    silence.push_back({silent_aac_frame(), pts, 1024});
  return silence;
}

// The audio track of a clip whose picture spans [base, end): the chunks of its window, after
// silence for the time before the first (`lead_in`) and followed by silence for the time
// after the last (`tail`); none without a chunk in the window. The silent frames are kept in
// the two vectors given.
std::vector<const AudioChunk*> clip_audio(std::span<const AudioChunk> chunks, std::uint64_t base, std::uint64_t end,
                                          std::vector<AudioChunk>& lead_in, std::vector<AudioChunk>& tail) {
  const auto window = select_audio_window(chunks, base, end);
  if (window.empty()) return window;
  lead_in = silent_lead_in(base, window.front()->pts_us);
  tail = silent_tail(chunk_end(*window.back()), end);
  std::vector<const AudioChunk*> audio;
  for (const auto& chunk : lead_in) audio.push_back(&chunk);
  audio.insert(audio.end(), window.begin(), window.end());
  for (const auto& chunk : tail) audio.push_back(&chunk);
  return audio;
}

// Writes the video units [from, to) of the clip; the last of them (`to` - 1) is the clip's last
// picture when `to` is the end of `units` or `last` is set.
std::expected<void, std::string> write_video(Mp4Writer& writer, const std::vector<const EncodedVideoUnit*>& units,
                                             std::size_t from, std::size_t to, bool last) {
  for (std::size_t i = from; i < to; ++i) {
    const auto* next = i + 1 < units.size() && !(last && i + 1 == to) ? units[i + 1] : nullptr;
    Sample sample{video_duration(*units[i], next), 0, units[i]->is_keyframe, payload(units[i]->data), true};
    if (auto written = writer.write_sample(1, sample); !written)
      return std::unexpected("Failed to write video sample: " + written.error());
  }
  return {};
}

// The number of `units` (in presentation order) that end at or before `end_us`.
std::size_t units_ending_by(const std::vector<const EncodedVideoUnit*>& units, std::uint64_t end_us) {
  std::size_t count = 0;
  while (count < units.size() && unit_end(*units[count]) <= end_us) ++count;
  return count;
}

// The clip's picture, ending with its sound. A save whose sound lagged the picture when it was
// taken (`late_sound`) first writes the pictures its sound covered then, out to the file; by
// the time those are written, most of the missing sound has reached the ring, so the write
// itself is the wait. The ring's sound is then read again: the pictures it now covers are written, and the
// picture ends with the newest sound (every picture when it covers them all, or none). The
// newest sound is left in `audio`, without the chunks that start at or after the picture's end.
std::expected<std::uint64_t, std::string> write_picture(Mp4Writer& writer, const ClipWriteInput& input,
                                                        std::optional<std::vector<AudioChunk>>& audio) {
  const auto units = clip_units(input);
  const auto audio_end = audio_end_of(input.audio);
  if (!input.late_sound || !audio_end) {
    if (auto written = write_video(writer, units, 0, units.size(), false); !written) return std::unexpected(written.error());
    return video_span(input).second;
  }
  // The last covered picture waits: its duration depends on whether a picture follows it.
  const std::size_t covered = units_ending_by(units, *audio_end);
  const std::size_t early = covered > 0 ? covered - 1 : 0;
  if (auto written = write_video(writer, units, 0, early, false); !written) return std::unexpected(written.error());
  if (auto flushed = writer.flush(); !flushed) return std::unexpected("Failed to write video sample: " + flushed.error());
  // The chunks that came since join the snapshot's (the ring may have let its oldest go).
  audio = input.audio;
  for (auto& chunk : input.late_sound->audio_chunks())
    if (chunk.pts_us >= *audio_end) audio->push_back(std::move(chunk));
  std::size_t count = units_ending_by(units, *audio_end_of(*audio));
  if (count == 0) count = units.size();
  if (auto written = write_video(writer, units, early, count, true); !written) return std::unexpected(written.error());
  const std::uint64_t end = count == units.size() ? video_span(input).second : unit_end(*units[count - 1]);
  std::erase_if(*audio, [end](const AudioChunk& chunk) { return chunk.pts_us >= end; });
  return end;
}

std::expected<void, std::string> write_audio(Mp4Writer& writer, std::uint32_t audio_track,
                                             const std::vector<const AudioChunk*>& audio) {
  for (const auto* chunk : audio) {
    Sample sample{std::max<std::uint32_t>(chunk->frames, 1), 0, true, payload(chunk->data), true};
    if (auto written = writer.write_sample(audio_track, sample); !written)
      return std::unexpected("Failed to write audio sample: " + written.error());
  }
  return {};
}

std::expected<OutputFile, std::string> write_tracks(OutputFile file, const ClipWriteInput& input) {
  auto writer = Mp4Writer::start(std::move(file), FileTypeBox{}, 1'000'000);
  if (!writer) return std::unexpected("Failed to start MP4 file: " + writer.error());
  const auto& h = input.headers;
  auto video = writer->add_track({1'000'000, "und", AvcConfig{h.width, h.height, h.sps, h.pps}});
  if (!video) return std::unexpected("Failed to add video track: " + video.error());
  std::optional<std::vector<AudioChunk>> newest_audio;
  const auto end = write_picture(*writer, input, newest_audio);
  if (!end) return std::unexpected(end.error());
  std::vector<AudioChunk> lead_in, tail;
  const auto audio = clip_audio(newest_audio ? std::span<const AudioChunk>(*newest_audio) : input.audio,
                                video_span(input).first, *end, lead_in, tail);
  if (!audio.empty()) {
    auto added = writer->add_track({48'000, "und", AacConfig{input.audio_bitrate, 2, 3, 2}});
    if (!added) return std::unexpected("Failed to add audio track: " + added.error());
    if (auto written = write_audio(*writer, *added, audio); !written) return std::unexpected(written.error());
  }
  auto finished = writer->finish();
  if (!finished) return std::unexpected("Failed to finish MP4 file: " + finished.error());
  return finished;
}

}  // namespace

std::vector<const AudioChunk*> select_audio_window(std::span<const AudioChunk> chunks, std::uint64_t base_us,
                                                   std::uint64_t end_us) {
  std::uint64_t last = end_us > std::numeric_limits<std::uint64_t>::max() - kAudioTailUs
                           ? std::numeric_limits<std::uint64_t>::max()
                           : end_us + kAudioTailUs;
  std::vector<const AudioChunk*> selected;
  for (const auto& chunk : chunks)
    if (chunk.pts_us >= base_us && chunk.pts_us <= last) selected.push_back(&chunk);
  return selected;
}

std::uint64_t start_time_for_last(const RingSnapshot& snapshot, std::uint64_t seconds) {
  const auto newest = newest_video_end(snapshot);
  if (!newest) return 0;
  // Seconds beyond what 64 bits of microseconds hold reach back past any start.
  if (seconds > *newest / 1'000'000) return 0;
  return *newest - seconds * 1'000'000;
}

std::expected<ClipWriteInput, ReplayError> cut_snapshot(RingSnapshot snapshot, std::optional<std::uint64_t> start_us,
                                                        std::string prefix, std::filesystem::path folder) {
  if (!snapshot.headers) return std::unexpected(mux_failed("Encoder SPS/PPS headers not yet available"));
  if (start_us) {
    snapshot.gops = retain_gops_from(std::move(snapshot.gops), *start_us);
    if (snapshot.open && snapshot.open->end_us < *start_us) snapshot.open.reset();
  }
  if (snapshot.gops.empty() && !snapshot.open) return std::unexpected(mux_failed("No encoded frames captured yet"));
  return ClipWriteInput{std::move(prefix),          std::move(folder),       std::move(*snapshot.headers),
                        std::move(snapshot.gops),   std::move(snapshot.open), std::move(snapshot.audio),
                        snapshot.audio_bitrate_bps};
}

std::expected<std::filesystem::path, ReplayError> write_clip_mp4(const ClipWriteInput& input) {
  std::error_code error;
  std::filesystem::create_directories(input.folder, error);
  if (error) return std::unexpected(mux_failed("Failed to create output dir: " + error.message()));
  auto path = input.folder / fmt::format("{}_{}.mp4", input.prefix, unix_millis());
  auto file = OutputFile::create(path, kClipWriteBuffer);
  if (!file) return std::unexpected(mux_failed("Failed to create MP4 file: " + file.error()));
  auto written = write_tracks(std::move(*file), input);
  if (!written) return std::unexpected(mux_failed(written.error()));
  auto committed = written->commit(false);
  if (!committed) return std::unexpected(mux_failed("Failed to finish MP4 file: " + committed.error()));
  return *committed;
}

runtime::Task<std::expected<std::filesystem::path, ReplayError>> flush_snapshot_to_mp4(
    runtime::Runtime& runtime, RingSnapshot snapshot, std::optional<std::uint64_t> start_us, std::string prefix,
    std::filesystem::path folder, const GopRingBuffer* sound_source) {
  const bool late = sound_source != nullptr && sound_lags(snapshot);
  if (!late) end_tracks_together(snapshot);
  auto input = cut_snapshot(std::move(snapshot), start_us, std::move(prefix), std::move(folder));
  if (!input) co_return std::unexpected(input.error());
  if (late) input->late_sound = sound_source;
  // The input is released on the pool once the file is written. The job and its task are
  // named locals, never temporaries inside the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto shared = std::make_shared<ClipWriteInput>(std::move(*input));
  auto job = [shared]() mutable {
    auto taken = std::move(shared);
    return write_clip_mp4(*taken);
  };
  shared.reset();
  std::expected<std::filesystem::path, ReplayError> result;
  try {
    auto task = runtime.blocking(std::move(job));
    result = co_await std::move(task);
  } catch (...) {
    result = std::unexpected(
        mux_failed("Flush task panicked: " + runtime::detail::exception_text(std::current_exception())));
  }
  co_return result;
}

runtime::Task<std::expected<std::filesystem::path, ReplayError>> flush_ring_to_mp4(
    runtime::Runtime& runtime, const GopRingBuffer& ring, std::optional<std::uint64_t> start_us, std::string prefix,
    std::filesystem::path folder) {
  auto task = flush_snapshot_to_mp4(runtime, ring.snapshot_ring(), start_us, std::move(prefix), std::move(folder), &ring);
  co_return co_await std::move(task);
}

}  // namespace orvex::replay::clip
