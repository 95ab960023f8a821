// The drop-oldest queue between an audio source and the mixer. Any thread.
#include "replay/audio/sample_queue.hpp"

#include <algorithm>

namespace orvex::replay::audio {

void SampleQueue::append(std::span<const float> values) {
  if (values.empty()) return;
  std::lock_guard lock(mutex_);
  const std::size_t len = values_.size();
  const std::size_t total = len + values.size();
  if (total > kSampleQueueBound) {
    const std::size_t even = total & ~std::size_t{1};
    const std::size_t drop = std::min(len, even - kSampleQueueBound);
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_.fetch_add(drop, std::memory_order_relaxed);
  }
  values_.insert(values_.end(), values.begin(), values.end());
}

std::size_t SampleQueue::take_into(std::span<float> mix, float gain) {
  std::lock_guard lock(mutex_);
  const std::size_t k = std::min(mix.size(), values_.size());
  if (gain > 1e-4f) {
    auto it = values_.begin();
    for (std::size_t i = 0; i < k; ++i, ++it) mix[i] += *it * gain;
  }
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(k));
  return k;
}

void SampleQueue::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::size_t SampleQueue::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

}  // namespace orvex::replay::audio
