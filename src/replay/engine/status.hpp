#pragma once
// The engine's status: whether it runs, what the ring holds, the frame counters, the
// recording and the last saved path. Built on any thread (the UI thread for the command,
// the runtime's workers for the overlay); takes the last-saved-path lock alone, then the
// engine lock with the ring's read lock inside it, each for a few reads.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::replay {

struct RirovadUrezovOtate;

struct ReplayStatus {
  bool running = false;
  bool recording_active = false;
  double recording_elapsed_secs = 0.0;
  std::optional<std::string> active_encoder;
  double buffered_duration_secs = 0.0;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t gop_count = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t dropped_frames = 0;
  std::optional<std::string> last_saved_path;
  std::optional<std::string> active_capture_label;
};

ReplayStatus get_replay_status(RirovadUrezovOtate& state);

// The eleven keys in the order above.
nlohmann::ordered_json serialize_replay_status(const ReplayStatus& status);

}  // namespace orvex::replay
