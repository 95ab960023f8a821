#pragma once
// The one error type of the capture, encoding and replay pipeline, and its display text:
// the only form in which it leaves the back end.
#include <cstdint>
#include <string>
#include <variant>

namespace orvex::replay {

enum class ReplayErrorKind {
  InvalidBitrate,         // number: Mbps
  InvalidBufferDuration,  // number: seconds
  NoHardwareEncoder,
  EncoderInit,    // text
  EncodeFailed,   // text
  CaptureFailed,  // text
  TargetNotFound, // text
  RelativeOutputDirectory,  // text: the folder as given
  MuxFailed,      // text
  AlreadyRunning,
  NotRunning,
};

struct ReplayError {
  ReplayErrorKind kind = ReplayErrorKind::NotRunning;
  std::variant<std::monostate, std::uint64_t, std::string> payload;

  static ReplayError with_text(ReplayErrorKind kind, std::string text) { return {kind, std::move(text)}; }
  static ReplayError with_number(ReplayErrorKind kind, std::uint64_t n) { return {kind, n}; }
  static ReplayError plain(ReplayErrorKind kind) { return {kind, std::monostate{}}; }

  bool operator==(const ReplayError&) const = default;
};

std::string display_replay_error(const ReplayError& error);

}  // namespace orvex::replay
