#pragma once
// Turning the result of a Direct3D call into the encoder's error texts: the system error
// text of the failing call after the call's own words, and a call that reports success
// without handing back its object counted as E_POINTER.
#include <fmt/format.h>

#include <string_view>

#include "platform/d3d11.hpp"
#include "platform/system_error.hpp"
#include "replay/replay_error.hpp"

namespace orvex::replay::encoder {

// `result` with a missing object turned into the failure E_POINTER.
template <class T>
std::expected<platform::d3d11::Ref<T>, platform::HResult> with_object(
    platform::d3d11::Result<T> result) {
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::unexpected(platform::E_POINTER);
  return std::move(*result);
}

// "<what>: <system error text>" as the given kind of error.
inline ReplayError gpu_error(ReplayErrorKind kind, std::string_view what, platform::HResult hr) {
  return ReplayError::with_text(kind, fmt::format("{}: {}", what, platform::system_error_text(hr)));
}

}  // namespace orvex::replay::encoder
