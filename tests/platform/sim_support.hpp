#pragma once
// Small helpers for tests of the virtual desktop's stand-ins.
#include <expected>

#include "platform/system_error.hpp"

namespace orvex::test {

// The failure code of a result, S_OK when it succeeded.
template <class T>
platform::HResult code_of(const std::expected<T, platform::HResult>& result) {
  return result ? platform::S_OK : result.error();
}

}  // namespace orvex::test
