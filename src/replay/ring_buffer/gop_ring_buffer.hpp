#pragma once
// The replay store: the last N seconds of encoded video as whole groups of pictures (a key
// frame and the frames up to the next one) and the AAC audio of the same period plus 4 s,
// so a clip can be cut at any moment without re-encoding.
//
// Threads: every member takes the ring's one reader-writer lock (the innermost lock of the
// engine) and holds it for bookkeeping only: payloads are never copied under it, and what
// eviction releases is freed after it is let go. Writers are the encoder thread, the mixer
// thread and the tasks applying configuration; snapshots and totals are readers.
// `retain_gops_from` works on its caller's own list, without the lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "replay/ring_buffer/media_units.hpp"

namespace orvex::replay {

// One group of pictures: `units` in decode order, the first a key frame. Closed groups are
// shared immutably by the ring and every snapshot.
struct Gop {
  std::vector<EncodedVideoUnit> units;
  std::uint64_t start_us = 0;  // pts of the first unit
  std::uint64_t end_us = 0;    // pts + duration of the last unit
  std::uint64_t bytes = 0;     // sum of the units' data lengths
};

using SharedGop = std::shared_ptr<const Gop>;

// What a save takes of the ring: references to the closed groups and copies of the small
// records (chunk and unit copies share their payloads).
struct RingSnapshot {
  std::vector<SharedGop> gops;
  std::vector<AudioChunk> audio;
  std::optional<CodecHeaders> headers;
  std::optional<Gop> open;
  std::uint32_t audio_bitrate_bps = 0;
};

// The open group as the status reads it.
struct OpenGopTotals {
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  std::uint64_t bytes = 0;
};

// The sums the status reads, taken under one read lock.
struct RingTotals {
  std::uint64_t total_us = 0;     // span of the closed groups
  std::uint64_t total_bytes = 0;  // bytes of the closed groups
  std::uint64_t audio_bytes = 0;
  std::uint64_t window_us = 0;
  std::uint64_t closed_gops = 0;
  std::optional<OpenGopTotals> open;
};

class GopRingBuffer {
 public:
  explicit GopRingBuffer(std::uint64_t window_s);
  GopRingBuffer(const GopRingBuffer&) = delete;
  GopRingBuffer& operator=(const GopRingBuffer&) = delete;

  // A key frame closes the open group and evicts from the front; other units join the open
  // group, or are dropped while there is none.
  void push_video_unit(EncodedVideoUnit unit);
  void set_codec_headers(CodecHeaders headers);
  void push_audio_chunk(AudioChunk chunk);
  void set_ring_window(std::uint64_t window_s);
  // Drops the video: the closed groups, the open group and their totals. The audio stays: it
  // runs on one clock with the video whatever the encoder's settings, and frames captured
  // before the clear but encoded after it still need the sound of their own moment. Headers,
  // window and bitrate stay.
  void clear_ring();
  void set_audio_bitrate_bps(std::uint32_t bps);

  RingSnapshot snapshot_ring() const;
  RingTotals totals() const;
  // Where the newest audio chunk ends (its pts plus its length); none before the first.
  std::optional<std::uint64_t> audio_end_us() const;
  // Copies of the audio records alone (their payloads shared).
  std::vector<AudioChunk> audio_chunks() const;

 private:
  // What a write took out of the ring, freed once the lock is released.
  struct Released {
    std::vector<SharedGop> gops;
    std::vector<AudioChunk> audio;
  };
  void evict_groups(Released& released);
  std::optional<std::uint64_t> audio_end_locked() const;

  mutable std::shared_mutex mutex_;
  std::deque<SharedGop> gops_;
  std::deque<AudioChunk> audio_;
  std::optional<Gop> open_;
  std::optional<CodecHeaders> headers_;
  std::uint64_t audio_bytes_ = 0;
  std::uint64_t total_us_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t window_us_ = 0;
  std::uint32_t audio_bitrate_bps_ = 192'000;
};

std::shared_ptr<GopRingBuffer> new_gop_ring_buffer(std::uint64_t window_s);

// Keeps, in order, the groups whose `end_us` is at or after `start_us`.
std::vector<SharedGop> retain_gops_from(std::vector<SharedGop> gops, std::uint64_t start_us);

}  // namespace orvex::replay
