// The drop-oldest queue between an audio source and the mixer. Any thread.
#include "replay/audio/sample_queue.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvex::replay::audio {

void SampleQueue::append(std::span<const float> values, std::optional<std::int64_t> position) {
  if (values.empty()) return;
  std::lock_guard lock(mutex_);
  // Without a position the batch continues at the end, or at 0 when it is the first.
  std::int64_t at = position.value_or(end_.value_or(0));
  if (end_) {
    const std::int64_t ahead = at - *end_;
    // With the end at 4800, a batch at 4900 is moved back to 4800, while one at 5100 leaves a gap
    // of 300 frames, stored as 600 zeros.
    if (std::abs(ahead) <= kPositionSlackFrames) {
      at = *end_;
    } else if (ahead < 0) {  // already covered: keep only what lies after the end
      // Two values per frame: with the end at 4800, a batch of 960 values at 4500 loses its first
      // 600. These are not counted in `dropped_`.
      const auto skip = std::min<std::size_t>(values.size(), static_cast<std::size_t>(-ahead) * 2);
      values = values.subspan(skip);
      at = *end_;
      if (values.empty()) return;
    }
  }
  if (values_.empty()) {
    // An empty queue needs no silence for a gap; moving `front_` is enough, as `take_into` honours
    // it.
    front_ = at;
  } else if (const std::int64_t gap = at - *end_; gap > 0) {
    // A gap of 24 000 frames or more would fill the bound with silence alone, so the queue
    // restarts at the batch.
    if (static_cast<std::size_t>(gap) * 2 >= kSampleQueueBound) {
      dropped_.fetch_add(values_.size(), std::memory_order_relaxed);
      values_.clear();
      front_ = at;
    } else {
      values_.insert(values_.end(), static_cast<std::size_t>(gap) * 2, 0.0f);
    }
  }
  const std::size_t len = values_.size();
  const std::size_t total = len + values.size();
  if (total > kSampleQueueBound) {
    const std::size_t even = total & ~std::size_t{1};
    // With 47 000 queued and 2000 new, 1000 values go and `front_` advances 500 frames.
    const std::size_t drop = std::min(len, even - kSampleQueueBound);
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(drop));
    front_ += static_cast<std::int64_t>(drop / 2);
    dropped_.fetch_add(drop, std::memory_order_relaxed);
  }
  values_.insert(values_.end(), values.begin(), values.end());
  end_ = front_ + static_cast<std::int64_t>(values_.size() / 2);
}

std::size_t SampleQueue::take_into(std::span<float> mix, float gain, std::int64_t start) {
  std::lock_guard lock(mutex_);
  if (values_.empty()) return 0;
  if (front_ < start) {  // captured for a period mixed or skipped already
    const auto late = std::min<std::size_t>(values_.size(), static_cast<std::size_t>(start - front_) * 2);
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(late));
    front_ = start;
  }
  // If `start` is 1024 and the front is 1500, mixing begins at value 952.
  const auto offset = static_cast<std::size_t>(front_ - start) * 2;
  if (values_.empty() || offset >= mix.size()) return 0;
  const std::size_t k = std::min(mix.size() - offset, values_.size());
  // A muted source is still consumed below, so it stays in step.
  if (gain > 1e-4f) {
    auto it = values_.begin();
    for (std::size_t i = 0; i < k; ++i, ++it) mix[offset + i] += *it * gain;
  }
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(k));
  front_ += static_cast<std::int64_t>(k / 2);
  return k;
}

void SampleQueue::clear() {
  std::lock_guard lock(mutex_);
  // `end_` survives, so later batches are still placed against it.
  values_.clear();
}

std::size_t SampleQueue::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

std::optional<std::int64_t> SampleQueue::end_position() const {
  std::lock_guard lock(mutex_);
  return end_;
}

}  // namespace orvex::replay::audio
