#pragma once
// The hand-off from one audio source's thread to the mixer: interleaved stereo 32-bit
// float values at 48 kHz, oldest first, bounded at half a second (48 000 values). Drop
// policy: drop oldest. A batch that would pass the bound first drops queued values from
// the front (never the batch itself), and the drops are counted.
//
// Every stereo frame has a position on the run's timeline: 48 kHz frames since the engine's
// epoch, the moment it was captured. A batch comes with the position of its first frame;
// within a few milliseconds of where the queue ends it simply continues (the device clock's
// and the resampler's jitter), further ahead the gap is kept as silence, and a part that
// lies before the end is dropped. The mixer takes by position, so a value is mixed into the
// period it was captured in however long it waited.
//
// Any thread: one mutex, held only for the drop and append, a take or a clear.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace orvex::replay::audio {

inline constexpr std::size_t kSampleQueueBound = 48'000;
// How far (frames) a batch's position may stray from the queue's end and still continue it.
inline constexpr std::int64_t kPositionSlackFrames = 240;

class SampleQueue {
 public:
  // Appends `values` (whole stereo frames) captured from `position` on, first dropping
  // min(queued, E - bound) from the front when queued + new would pass the bound (E: that
  // sum rounded down to an even number). Without a position the batch follows what was
  // queued (the first one starts at 0).
  void append(std::span<const float> values, std::optional<std::int64_t> position = std::nullopt);
  // Takes the values for the stereo frames from `start` on into `mix` (frame `start` into
  // the first pair): values from before `start` are dropped unmixed, and a queue whose
  // values begin later fills only the rest. Adds value x gain unless the gain is 1e-4 or
  // less (the values are dropped then). Gives how many values were taken.
  std::size_t take_into(std::span<float> mix, float gain, std::int64_t start);
  void clear();
  std::size_t size() const;
  // The position after the last frame appended (none before the first batch).
  std::optional<std::int64_t> end_position() const;
  // Values dropped by the bound so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::deque<float> values_;
  std::int64_t front_ = 0;  // position of the front frame
  std::optional<std::int64_t> end_;
  std::atomic<std::uint64_t> dropped_{0};
};

using SharedSampleQueue = std::shared_ptr<SampleQueue>;

}  // namespace orvex::replay::audio
