#pragma once
// The text a failed file operation shows inside the installer's messages: the system's
// message and its number, "Permission denied (os error 13)". Any thread.
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace orvex::installer {

inline std::string io_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace orvex::installer
