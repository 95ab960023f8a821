/*
 * Turns an error's kind and payload into the one sentence shown for it. The kind picks the
 * wording, and the payload fills the gap through text_of or number_of, which fall back to an empty
 * text or 0 when the payload holds another type, so formatting does not throw on a mismatch.
 */
#include "replay/replay_error.hpp"

#include <fmt/format.h>

namespace orvex::replay {

namespace {

std::string text_of(const ReplayError& e) {
  if (const auto* s = std::get_if<std::string>(&e.payload)) return *s;
  return {};
}

std::uint64_t number_of(const ReplayError& e) {
  if (const auto* n = std::get_if<std::uint64_t>(&e.payload)) return *n;
  return 0;
}

}  // namespace

std::string display_replay_error(const ReplayError& e) {
  switch (e.kind) {
    case ReplayErrorKind::InvalidBitrate:
      // The limits in this text and the next repeat those in validate_replay_config and must
      // change with them. A rate of 60 reads "Invalid bitrate 60 Mbps: must be between 5 and 50
      // Mbps".
      return fmt::format("Invalid bitrate {} Mbps: must be between 5 and 50 Mbps", number_of(e));
    case ReplayErrorKind::InvalidBufferDuration:
      return fmt::format("Invalid buffer duration {}s: must be between 30 and 180 seconds", number_of(e));
    case ReplayErrorKind::NoHardwareEncoder:
      return "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled.";
    case ReplayErrorKind::EncoderInit: return fmt::format("Hardware encoder initialization failed: {}", text_of(e));
    case ReplayErrorKind::EncodeFailed: return fmt::format("Hardware frame encoding failed: {}", text_of(e));
    case ReplayErrorKind::CaptureFailed: return fmt::format("WGC capture error: {}", text_of(e));
    case ReplayErrorKind::TargetNotFound: return fmt::format("Capture target not found: {}", text_of(e));
    case ReplayErrorKind::RelativeOutputDirectory:
      return fmt::format("Invalid clips folder \"{}\": must be a full path starting with /", text_of(e));
    case ReplayErrorKind::MuxFailed: return fmt::format("MP4 muxing failed: {}", text_of(e));
    case ReplayErrorKind::AlreadyRunning: return "Replay engine is already running";
    case ReplayErrorKind::NotRunning: return "Replay engine is not running";
  }
  // The switch has no default and returns for each named kind, so only a value outside the enum
  // gets here.
  return "Replay engine is not running";
}

}  // namespace orvex::replay
