#pragma once
#include <string_view>

namespace orvex::log {
// The target of the line being written on this thread; read by the line formatter.
std::string_view current_target() noexcept;
}  // namespace orvex::log
