#pragma once
// Turns a caught exception into text for a log line.
#include <exception>
#include <string>

namespace orvex::runtime::detail {

inline std::string exception_text(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace orvex::runtime::detail
