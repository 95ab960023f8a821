#include "runtime/blocking_pool.hpp"

#include <utility>

#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::runtime::detail {
namespace {

void run_job(BlockingPool::Job& job) {
  try {
    job();
  } catch (...) {
    log::error(log::target::runtime, "blocking job failed: {}",
               exception_text(std::current_exception()));
  }
}

void join_all(std::vector<Thread>& threads) {
  for (auto& thread : threads) thread.join();
}

}  // namespace

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads,
                           std::chrono::milliseconds idle_timeout)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_timeout_(idle_timeout) {}

void BlockingPool::spawn(Job job) {
  std::vector<Thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the job is dropped with `job`, outside the lock
    finished = take_finished();
    queue_.push_back(std::move(job));
    // Each queued job is owed a thread: an idle one if enough are idle,
    // else a new one while the pool may grow; past that it waits its turn.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (live_ < max_threads_) {
      start_thread();
    }
  }
  join_all(finished);
}

// Runs under the lock, so the new thread cannot end and report itself before
// it is registered. It takes its first job from the queue like any other.
void BlockingPool::start_thread() {
  const std::uint64_t id = next_id_++;
  auto body = [self = shared_from_this(), id] { self->run_thread(id); };
  auto thread = Thread::start({.name = thread_name_}, std::move(body));
  if (!thread) {
    // The job stays queued for the next thread that frees up.
    log::error(log::target::runtime, "cannot start a blocking thread: {}", thread.error());
    return;
  }
  threads_.emplace(id, std::move(*thread));
  ++live_;
}

void BlockingPool::run_thread(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
    }
    if (queue_.empty() || stopping_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;  // destroy captures before taking the lock again
    lock.lock();
  }
  --live_;
  if (!stopping_) finished_.push_back(id);
}

std::vector<Thread> BlockingPool::take_finished() {
  std::vector<Thread> finished;
  for (std::uint64_t id : finished_) {
    if (auto it = threads_.find(id); it != threads_.end()) {
      finished.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
  return finished;
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void BlockingPool::shutdown() {
  std::vector<Thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
    finished_.clear();
    wake_.notify_all();
  }
  join_all(threads);
}

}  // namespace orvex::runtime::detail
