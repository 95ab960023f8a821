#pragma once
// A few threads with a database connection each, for the account work that hashes
// passwords (sign-up, password sign-in): tens of milliseconds of the database's time per
// request, which on the loop would hold up every other request meanwhile.
//
// Threads: run() from any thread; each job and its `done` run on a worker thread (the
// caller moves the answer back to its own loop). A worker opens its connection on its
// first job and opens it again after it is lost.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosted/pg.hpp"
#include "hosted/service.hpp"

namespace orvex::hosted {

class Workers {
 public:
  // `conninfo` as for PgConnection::open; `waiting` is how many jobs may queue.
  Workers(std::string conninfo, std::size_t threads, std::size_t waiting);
  ~Workers();  // drops queued jobs, waits for the running ones
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job`; its answer goes to `done`. False (nothing queued) when the queue is full.
  bool run(AccountWork job, std::function<void(Response)> done);

 private:
  struct Job {
    AccountWork work;
    std::function<void(Response)> done;
  };
  void serve();

  std::string conninfo_;
  std::size_t waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvex::hosted
