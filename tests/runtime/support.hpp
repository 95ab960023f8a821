#pragma once
// Helpers shared by the runtime tests.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace orvex::runtime::test {

using namespace std::chrono_literals;

// Generous bound for anything that should happen promptly; a hang fails the
// test instead of the whole binary.
inline constexpr auto patience = 5s;

// Runs `task` on the runtime's workers and hands its result to the test thread.
template <class T>
std::future<T> start(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
}

template <class T>
T await_result(std::future<T> future) {
  if (future.wait_for(patience) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

// Polls `done` until it holds or `patience` passes.
template <class Pred>
bool eventually(Pred done) {
  return orvex::test::eventually(done, patience, 1ms);
}

// Routes log lines into memory for the life of the object.
class LogCapture {
 public:
  LogCapture()
      : previous_(spdlog::default_logger()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128)) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace orvex::runtime::test
