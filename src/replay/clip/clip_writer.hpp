#pragma once
// Clip files from the replay ring: the snapshot a save takes, the cut of a snapshot at a start
// time, the clip file written from what is left, and the save that ties them together for the
// engine.
//
// Threads: `snapshot_for_save` and `flush_ring_to_mp4` run on the runtime's workers; a
// save's wait for its sound blocks a thread of the blocking pool. The ring's read lock is
// held only while the snapshot is taken, and the file is written on the blocking pool with
// no lock held. `write_clip_mp4` runs on the blocking pool.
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
};

// The chunks whose `pts_us` lies in [base, end + 50 ms], in order.
std::vector<const AudioChunk*> select_audio_window(std::span<const AudioChunk> chunks, std::uint64_t base_us,
                                                   std::uint64_t end_us);

// The newest end time of a snapshot minus `seconds`, 0 when that would be negative or
// when the snapshot holds no video.
std::uint64_t start_time_for_last(const RingSnapshot& snapshot, std::uint64_t seconds);

// The snapshot a save begun at `began` writes, with both tracks ending within one AAC frame
// of each other. The mixer pushes a period's audio once every source has delivered it, tens
// of milliseconds after the picture of the same moment (longer on a busy machine). When the
// ring's audio already reaches the newest picture's end, the snapshot is taken at once.
// When the audio it lacks would take less time to come than the clip takes to write (at the
// pace of this process's latest write), the save waits for it, woken by its arrival, until
// `began` plus that write time, and only while it keeps coming. Where the audio still stops
// short, the picture ends with the newest sound. Audio that starts at or after the picture's
// end is left out. Audio ending over a second before the picture is not being delivered: no
// wait, and the picture stays whole (the writer ends the sound with silence).
runtime::Task<RingSnapshot> snapshot_for_save(runtime::Runtime& runtime, const GopRingBuffer& ring,
                                              std::chrono::steady_clock::time_point began);

// Cuts a snapshot at `start_us` into a write input (MuxFailed without headers or frames).
std::expected<ClipWriteInput, ReplayError> cut_snapshot(RingSnapshot snapshot, std::optional<std::uint64_t> start_us,
                                                        std::string prefix, std::filesystem::path folder);

// Writes "{prefix}_{unix ms}.mp4" into the folder (created when missing) and answers its
// path. The file appears under that name only when whole, and never replaces a clip:
// "_1", "_2", ... is added on a collision.
std::expected<std::filesystem::path, ReplayError> write_clip_mp4(const ClipWriteInput& input);

// Cuts a snapshot already taken and writes the clip on the blocking pool.
runtime::Task<std::expected<std::filesystem::path, ReplayError>> flush_snapshot_to_mp4(
    runtime::Runtime& runtime, RingSnapshot snapshot, std::optional<std::uint64_t> start_us, std::string prefix,
    std::filesystem::path folder);

// Takes a save's snapshot of the ring (begun now), cuts it and writes the clip on the
// blocking pool.
runtime::Task<std::expected<std::filesystem::path, ReplayError>> flush_ring_to_mp4(
    runtime::Runtime& runtime, const GopRingBuffer& ring, std::optional<std::uint64_t> start_us, std::string prefix,
    std::filesystem::path folder);

}  // namespace orvex::replay::clip
