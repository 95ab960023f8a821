#pragma once
// The hand-off from one audio source's thread to the mixer: interleaved stereo 32-bit
// float values at 48 kHz, oldest first, bounded at half a second (48 000 values). Drop
// policy: drop oldest. A batch that would pass the bound first drops queued values from
// the front (never the batch itself), and the drops are counted.
//
// Any thread: one mutex, held only for the drop and append, a take or a clear.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace orvex::replay::audio {

inline constexpr std::size_t kSampleQueueBound = 48'000;

class SampleQueue {
 public:
  // Appends `values`, first dropping min(queued, E - bound) from the front when queued +
  // new would pass the bound (E: that sum rounded down to an even number).
  void append(std::span<const float> values);
  // Takes up to `count` values from the front; adds value x gain into `mix` unless the gain
  // is 1e-4 or less (the values are dropped then). Gives how many were taken.
  std::size_t take_into(std::span<float> mix, float gain);
  void clear();
  std::size_t size() const;
  // Values dropped by the bound so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::deque<float> values_;
  std::atomic<std::uint64_t> dropped_{0};
};

using SharedSampleQueue = std::shared_ptr<SampleQueue>;

}  // namespace orvex::replay::audio
