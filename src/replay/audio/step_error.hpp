#pragma once
// A failed system call of an audio stage as its error text: "<step>: <the system's text>".
// Any thread.
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/system_error.hpp"

namespace orvex::replay::audio {

inline std::unexpected<std::string> step_failed(std::string_view step, platform::HResult hr) {
  return std::unexpected(fmt::format("{}: {}", step, platform::system_error_text(hr)));
}

}  // namespace orvex::replay::audio
