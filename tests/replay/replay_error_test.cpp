// The display texts of the pipeline's errors: the only form in which they reach a page.
#include "replay/replay_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvex::replay {
namespace {

using K = ReplayErrorKind;

// One error and the exact text it must display; the label appears just in the failure message.
struct Case {
  const char* label;
  ReplayError error;
  std::string text;
};

TEST(ReplayErrors, EachKindShowsItsTextWithThePayloadAsItIs) {
  // The errors are built directly, without any range check, so the payloads can be extreme. The
  // largest 32-bit and 64-bit values show that numbers print in full, without grouping or
  // truncation: 18446744073709551615 is 2^64 - 1. Braces, a percent sign and a newline in the mux
  // text must come out untouched, so a payload may not be treated as a format string. An empty
  // payload still leaves the prefix with its colon and space.
  const Case cases[] = {
      {"bitrate, bare number", ReplayError::with_number(K::InvalidBitrate, 4),
       "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps"},
      {"bitrate, no grouping", ReplayError::with_number(K::InvalidBitrate, std::numeric_limits<std::uint32_t>::max()),
       "Invalid bitrate 4294967295 Mbps: must be between 5 and 50 Mbps"},
      {"duration, 64-bit", ReplayError::with_number(K::InvalidBufferDuration, std::numeric_limits<std::uint64_t>::max()),
       "Invalid buffer duration 18446744073709551615s: must be between 30 and 180 seconds"},
      {"no encoder", ReplayError::plain(K::NoHardwareEncoder),
       "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled."},
      {"encoder init", ReplayError::with_text(K::EncoderInit, "session refused"),
       "Hardware encoder initialization failed: session refused"},
      {"encode", ReplayError::with_text(K::EncodeFailed, "lock failed"), "Hardware frame encoding failed: lock failed"},
      {"capture", ReplayError::with_text(K::CaptureFailed, "Capture item closed"), "WGC capture error: Capture item closed"},
      {"target", ReplayError::with_text(K::TargetNotFound, "Window \"x\""), "Capture target not found: Window \"x\""},
      {"clips folder, quoted as given", ReplayError::with_text(K::RelativeOutputDirectory, " clips\\x"),
       "Invalid clips folder \" clips\\x\": must be a full path starting with /"},
      {"mux, text unchanged", ReplayError::with_text(K::MuxFailed, "disk {full} 100%\n"),
       "MP4 muxing failed: disk {full} 100%\n"},
      {"mux, empty text", ReplayError::with_text(K::MuxFailed, ""), "MP4 muxing failed: "},
      {"already running", ReplayError::plain(K::AlreadyRunning), "Replay engine is already running"},
      {"not running", ReplayError::plain(K::NotRunning), "Replay engine is not running"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(display_replay_error(c.error), c.text) << c.label;
}

}  // namespace
}  // namespace orvex::replay
