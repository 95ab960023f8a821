#pragma once
// The edge between GLib, GTK or WebKit and our code. Every callback they make runs its
// body inside at_edge: an exception thrown there ends at the edge, is logged, and the
// callback gives the C side its failure answer instead of unwinding into C frames, so
// the loop goes on. UI thread, like the callbacks themselves.
#include <exception>
#include <string_view>
#include <type_traits>

#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

// `on_failure` answers in place of `body` once the body threw.
template <class Body, class Failure>
std::invoke_result_t<Body&> at_edge(std::string_view callback, Body&& body, Failure&& on_failure) noexcept {
  try {
    return body();
  } catch (...) {
    log::error(log::target::gtk_host, "{} failed: {}", callback,
               runtime::detail::exception_text(std::current_exception()));
  }
  return on_failure();
}

template <class Body>
void at_edge(std::string_view callback, Body&& body) noexcept {
  at_edge(callback, body, [] {});
}

}  // namespace orvex::framework::gtk
