#pragma once
// The text of an operating-system error number as messages show it: the system's message
// and its number, "Permission denied (os error 13)". Any thread.
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace orvex::runtime {

inline std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

}  // namespace orvex::runtime
