// Clip files from ring snapshots; see clip_writer.hpp.
#include "replay/clip/clip_writer.hpp"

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
// How often a save looks whether the audio of its last picture has arrived.
constexpr std::chrono::milliseconds kAudioPoll{5};
// Audio ending this far before the newest picture is not being delivered: no wait for it.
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

// True while the ring's audio is delivered but has not yet reached `video_end`.
bool audio_behind(const GopRingBuffer& ring, std::uint64_t video_end) {
  const auto audio_end = ring.audio_end_us();
  return audio_end && *audio_end < video_end && *audio_end + kStalledAudioUs >= video_end;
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

std::expected<void, std::string> write_samples(Mp4Writer& writer, const ClipWriteInput& input,
                                               std::uint32_t audio_track,
                                               const std::vector<const AudioChunk*>& audio) {
  auto units = clip_units(input);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto* next = i + 1 < units.size() ? units[i + 1] : nullptr;
    Sample sample{video_duration(*units[i], next), 0, units[i]->is_keyframe, payload(units[i]->data), true};
    if (auto written = writer.write_sample(1, sample); !written)
      return std::unexpected("Failed to write video sample: " + written.error());
  }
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
  auto [base, end] = video_span(input);
  auto audio = select_audio_window(input.audio, base, end);
  const auto silence = audio.empty() ? std::vector<AudioChunk>() : silent_lead_in(base, audio.front()->pts_us);
  std::vector<const AudioChunk*> lead_in;
  for (const auto& chunk : silence) lead_in.push_back(&chunk);
  audio.insert(audio.begin(), lead_in.begin(), lead_in.end());
  std::uint32_t audio_track = 0;
  if (!audio.empty()) {
    auto added = writer->add_track({48'000, "und", AacConfig{input.audio_bitrate, 2, 3, 2}});
    if (!added) return std::unexpected("Failed to add audio track: " + added.error());
    audio_track = *added;
  }
  if (auto written = write_samples(*writer, input, audio_track, audio); !written)
    return std::unexpected(written.error());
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

runtime::Task<RingSnapshot> snapshot_for_save(runtime::Runtime& runtime, const GopRingBuffer& ring,
                                              std::chrono::steady_clock::time_point began) {
  RingSnapshot snapshot = ring.snapshot_ring();
  const auto end = newest_video_end(snapshot);
  if (!end) co_return snapshot;
  const auto deadline = began + kAudioCatchUpLimit;
  bool waited = false;
  while (audio_behind(ring, *end) && std::chrono::steady_clock::now() < deadline) {
    auto pause = runtime.sleep_for(kAudioPoll);
    co_await std::move(pause);
    waited = true;
  }
  if (waited) snapshot.audio = ring.audio_chunks();
  std::erase_if(snapshot.audio, [end](const AudioChunk& chunk) { return chunk.pts_us >= *end; });
  co_return snapshot;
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
    std::filesystem::path folder) {
  auto input = cut_snapshot(std::move(snapshot), start_us, std::move(prefix), std::move(folder));
  if (!input) co_return std::unexpected(input.error());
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
  auto taking = snapshot_for_save(runtime, ring, std::chrono::steady_clock::now());
  auto snapshot = co_await std::move(taking);
  auto task = flush_snapshot_to_mp4(runtime, std::move(snapshot), start_us, std::move(prefix), std::move(folder));
  co_return co_await std::move(task);
}

}  // namespace orvex::replay::clip
