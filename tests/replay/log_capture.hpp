/*
 * Replaces spdlog's default logger with one that stores lines in memory, and puts the former
 * logger back on destruction. A logged line passes through the sink, which reduces its level to
 * four values and adds the current target, and tests then read a copy of the list. Because the
 * default logger is shared by the whole process, captures that overlap must end in reverse order
 * of creation.
 */
#pragma once
// Routes the product's log lines into memory, with their level and target, for the life
// of the object.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/log_context.hpp"

namespace orvex::test {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << static_cast<int>(line.level) << " " << line.target << " " << line.message;
  }
};

class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Guards the list between the logging thread and a reader calling lines(), which does not take
    // the base sink's own mutex.
    std::mutex lines_mutex;
    std::vector<LogLine> lines;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      // Critical counts as Error, and trace falls through to Debug.
      const auto level = msg.level >= spdlog::level::err    ? log::Level::Error
                         : msg.level == spdlog::level::warn ? log::Level::Warn
                         : msg.level == spdlog::level::info ? log::Level::Info
                                                            : log::Level::Debug;
      std::lock_guard lock(lines_mutex);
      // The payload is a view that is valid just for this call, so it is copied. The target is
      // read from the log context here because the message does not carry it; the synchronous
      // logger runs this on the logging thread.
      lines.push_back({level, std::string(log::current_target()), std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvex::test
