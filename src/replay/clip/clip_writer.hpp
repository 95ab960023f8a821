#pragma once
// Clip files from the replay ring: the snapshot a save takes, the cut of a snapshot at a start
// time, the clip file written from what is left, and the save that ties them together for the
// engine.
//
// Threads: `flush_snapshot_to_mp4` and `flush_ring_to_mp4` run on the runtime's workers. The
// ring's read lock is held only while a snapshot (or, for a save whose sound was late, its
// newest sound) is taken, and the file is written on the blocking pool with no lock held.
// `write_clip_mp4` runs on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "replay/replay_error.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"
#include "runtime/runtime.hpp"

namespace orvex::replay::clip {

// Everything the blocking-pool write needs, taken over from the snapshot.
struct ClipWriteInput {
  std::string prefix;
  std::filesystem::path folder;
  CodecHeaders headers;
  std::vector<SharedGop> groups;
  std::optional<Gop> open;
  std::vector<AudioChunk> audio;
  std::uint32_t audio_bitrate = 0;
  // Set when the sound lagged the picture (by less than a second) as the snapshot was taken:
  // the ring whose newest sound ends the picture once the covered pictures are written. It
  // outlives the write (the save holds it).
  const GopRingBuffer* late_sound = nullptr;
};

// The chunks whose `pts_us` lies in [base, end + 50 ms], in order.
std::vector<const AudioChunk*> select_audio_window(std::span<const AudioChunk> chunks, std::uint64_t base_us,
                                                   std::uint64_t end_us);

// The newest end time of a snapshot minus `seconds`, 0 when that would be negative or
// when the snapshot holds no video.
std::uint64_t start_time_for_last(const RingSnapshot& snapshot, std::uint64_t seconds);

// Cuts a snapshot at `start_us` into a write input (MuxFailed without headers or frames).
std::expected<ClipWriteInput, ReplayError> cut_snapshot(RingSnapshot snapshot, std::optional<std::uint64_t> start_us,
                                                        std::string prefix, std::filesystem::path folder);

// Writes "{prefix}_{unix ms}.mp4" into the folder (created when missing) and answers its
// path. The file appears under that name only when whole, and never replaces a clip:
// "_1", "_2", ... is added on a collision.
std::expected<std::filesystem::path, ReplayError> write_clip_mp4(const ClipWriteInput& input);

// Cuts a snapshot already taken and writes the clip on the blocking pool, with both tracks
// ending within one AAC frame of each other. The mixer pushes a period's sound once every
// source has delivered it, tens of milliseconds after the picture of the same moment (longer
// on a busy machine); the save never waits for it. When the snapshot's sound reaches its
// newest picture's end, only the sound that starts at or after the picture's end is left
// out. When it lags by less than a second and the snapshot's ring is given (`sound_source`),
// the pictures it covers are written first and the ring's newest sound, read then, ends the
// picture. Sound ending over a second before the picture is not being delivered: the picture
// stays whole (the writer ends the sound with silence).
runtime::Task<std::expected<std::filesystem::path, ReplayError>> flush_snapshot_to_mp4(
    runtime::Runtime& runtime, RingSnapshot snapshot, std::optional<std::uint64_t> start_us, std::string prefix,
    std::filesystem::path folder, const GopRingBuffer* sound_source = nullptr);

// Takes a snapshot of the ring, cuts it and writes the clip on the blocking pool, the ring
// being the sound source of `flush_snapshot_to_mp4`.
runtime::Task<std::expected<std::filesystem::path, ReplayError>> flush_ring_to_mp4(
    runtime::Runtime& runtime, const GopRingBuffer& ring, std::optional<std::uint64_t> start_us, std::string prefix,
    std::filesystem::path folder);

}  // namespace orvex::replay::clip
