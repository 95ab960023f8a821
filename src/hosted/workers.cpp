/*
 * Passes jobs from callers to worker threads through one bounded queue guarded by a mutex. Each
 * worker takes the oldest job, runs it unlocked on its own connection, then hands the answer to
 * that job's `done`.
 */
#include "hosted/workers.hpp"

#include "runtime/log.hpp"

namespace orvex::hosted {

Workers::Workers(std::string conninfo, std::size_t threads, std::size_t waiting)
    : conninfo_(std::move(conninfo)), waiting_(waiting) {
  // Threads start here, so the members serve() uses must be declared before threads_.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Dropped jobs never get their `done` called.
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Workers::run(AccountWork job, std::function<void(Response)> done) {
  {
    std::lock_guard lock(mutex_);
    // Running jobs don't count: with waiting_ 2, two more may queue behind them.
    if (stopping_ || queue_.size() >= waiting_) return false;
    queue_.push_back(Job{std::move(job), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void Workers::serve() {
  std::optional<PgConnection> db;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Response answer;
    try {
      // After a failed open, db stays empty, so the next job tries again.
      if (!db) {
        auto opened = PgConnection::open(conninfo_);
        if (!opened) log::warn("orvex-hosted", "an account worker cannot connect: {}", opened.error());
        else db.emplace(std::move(*opened));
      }
      answer = db ? job.work(*db) : Service::unavailable();
    } catch (const std::exception& e) {
      log::error("orvex-hosted", "account work failed: {}", e.what());
      answer = Service::unavailable();
    }
    // An exception leaving serve() would end the whole process.
    try {
      job.done(std::move(answer));
    } catch (const std::exception& e) {
      log::error("orvex-hosted", "handing back account work failed: {}", e.what());
    }
  }
}

}  // namespace orvex::hosted
