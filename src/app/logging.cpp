#include "app/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

#include "framework/glib_log.hpp"
#include "runtime/log_context.hpp"
#include "runtime/thread.hpp"

namespace orvex::app {
namespace {

// %k: the line's log target.
class TargetFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto target = log::current_target();
    dest.append(target.data(), target.data() + target.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TargetFlag>(); }
};

// %q: the full name of the writing thread (the kernel keeps only 15 bytes of it).
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = runtime::current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

// %L: the level as ERROR, WARN, INFO, DEBUG.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text = "DEBUG";
    if (msg.level >= spdlog::level::err) text = "ERROR";
    else if (msg.level == spdlog::level::warn) text = "WARN ";
    else if (msg.level == spdlog::level::info) text = "INFO ";
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

void install_logging() {
  try {
    // Colour is forced on: spdlog would drop it when standard output is a pipe.
    const auto mode = colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<TargetFlag>('k').add_flag<ThreadNameFlag>('q').add_flag<LevelFlag>('*');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %k [%q] %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("orvex", std::move(sink));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    framework::route_glib_logs();
  } catch (...) {
    // Running without the logger is better than not running.
  }
}

}  // namespace orvex::app
