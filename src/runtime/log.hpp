#pragma once
// Process-wide logging: one line per event with level, target and message.
// Targets are the fixed texts of log_targets.hpp. The sink is installed by the
// application at start (app/logging); until then lines go to spdlog's default.
#include <fmt/format.h>

#include <string_view>

namespace orvex::log {

enum class Level { Debug, Info, Warn, Error };

// Writes one line. Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;
bool enabled(Level level) noexcept;
void flush() noexcept;

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace orvex::log
