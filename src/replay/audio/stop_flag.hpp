#pragma once
// The audio threads' shared stop: set once, read without a lock on every poll, and able
// to cut short any sleep or wait of the threads, so a stop never waits out a back-off.
//
// Any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvex::replay::audio {

class StopFlag {
 public:
  bool is_set() const { return set_.load(std::memory_order_seq_cst); }

  void set() {
    {
      std::lock_guard lock(mutex_);
      set_.store(true, std::memory_order_seq_cst);
    }
    changed_.notify_all();
  }

  // Sleeps for `d`, or less when the flag is set meanwhile. True when it is set.
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, d, [&] { return is_set(); });
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace orvex::replay::audio
