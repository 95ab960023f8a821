#include "runtime/log.hpp"

#include <spdlog/spdlog.h>

#include "runtime/log_context.hpp"

namespace orvex::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

thread_local std::string_view current_target_;

// spdlog builds its registry on first use; doing that under a guard of our own orders
// it before every later use on any thread (ThreadSanitizer cannot see spdlog's).
spdlog::logger* current_logger() {
  static const bool registry_ready = (spdlog::default_logger_raw(), true);
  (void)registry_ready;
  return spdlog::default_logger_raw();
}

}  // namespace

std::string_view current_target() noexcept { return current_target_; }

void write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    auto* logger = current_logger();
    if (logger == nullptr) return;
    current_target_ = target;
    logger->log(to_spdlog(level), "{}", message);
    current_target_ = {};
  } catch (...) {
    current_target_ = {};
  }
}

bool enabled(Level level) noexcept {
  auto* logger = current_logger();
  return logger != nullptr && logger->should_log(to_spdlog(level));
}

void flush() noexcept {
  try {
    if (auto* logger = current_logger()) logger->flush();
  } catch (...) {
  }
}

}  // namespace orvex::log
