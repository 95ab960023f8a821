#pragma once
// What every audio source thread of one engine run shares: the stop flag, the live audio
// settings (read lock: copy and release), the source's own queue to the mixer and the
// run's epoch, from which the queue's positions count. All are safe to use from any
// thread; `WarnOnce` belongs to one thread.
#include <chrono>
#include <memory>

#include "replay/audio/sample_queue.hpp"
#include "replay/audio/stop_flag.hpp"
#include "runtime/guarded.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::audio {

using SharedAudioConfig = std::shared_ptr<runtime::SharedGuarded<settings::AudioCaptureConfig>>;

struct SourceContext {
  std::shared_ptr<StopFlag> stop;
  SharedAudioConfig config;
  SharedSampleQueue queue;
  std::chrono::steady_clock::time_point epoch;
};

// A source thread's WARN lines: a failure is logged when it differs from the last one
// logged, and again only after the source has streamed in between, so a missing device
// is reported once rather than at every retry.
class WarnOnce {
 public:
  // True when `text` should be logged now.
  bool should_log(const std::string& text) {
    if (last_ == text) return false;
    last_ = text;
    return true;
  }
  void streaming() { last_.clear(); }

 private:
  std::string last_;
};

}  // namespace orvex::replay::audio
