#pragma once
// The thread pool behind Runtime::spawn_blocking.
//
// Policy: a job goes to an idle thread if one is free; otherwise a new thread
// starts for it, up to `max_threads`; only beyond that do jobs queue. So a
// job never waits behind a busy thread while the pool can still grow. A thread
// idle for `idle_timeout` ends. Ended threads are joined by the next caller
// of spawn() or by shutdown().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/thread.hpp"

namespace orvex::runtime::detail {

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(std::string thread_name, std::size_t max_threads,
               std::chrono::milliseconds idle_timeout);

  void spawn(Job job);
  std::size_t live_threads() const;
  // Ends idle threads, drops queued jobs and joins every thread; running
  // jobs finish first. Later spawns are dropped.
  void shutdown();

 private:
  void run_thread(std::uint64_t id);
  void start_thread();
  std::vector<Thread> take_finished();

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t live_ = 0;  // threads started and not yet ended
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Thread> threads_;  // not yet joined
  std::vector<std::uint64_t> finished_;                 // ended, not yet joined
};

}  // namespace orvex::runtime::detail
