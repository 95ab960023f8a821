#pragma once
// The edge between a C library's callback (GLib, libsoup, GTK, WebKit) and our code. Every
// callback runs its body inside at_edge: an exception thrown there ends at the edge, is
// logged under the host's target, and the callback gives the C side its failure answer
// instead of unwinding into C frames, so the loop goes on. Any thread the callback runs on.
#include <exception>
#include <string_view>
#include <type_traits>

#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"

namespace orvex::framework {

// `on_failure` answers in place of `body` once the body threw.
template <class Body, class Failure>
std::invoke_result_t<Body&> at_edge(std::string_view target, std::string_view callback, Body&& body,
                                    Failure&& on_failure) noexcept {
  try {
    return body();
  } catch (...) {
    log::error(target, "{} failed: {}", callback, runtime::detail::exception_text(std::current_exception()));
  }
  return on_failure();
}

// True when the body threw (and was logged).
template <class Body>
bool at_edge(std::string_view target, std::string_view callback, Body&& body) noexcept {
  return at_edge(
      target, callback, [&] { body(); return false; }, [] { return true; });
}

}  // namespace orvex::framework
