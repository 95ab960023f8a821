/*
 * Builds a point-in-time picture of the engine and turns it into JSON. The saved path is read
 * first, then the rest is filled in from the session inside the engine's locked section, so the
 * session reference is used only there. Serializing works on the finished copy and takes no lock.
 */
#include "replay/engine/status.hpp"

#include <chrono>

#include "replay/engine/state.hpp"

namespace orvex::replay {

namespace {

void fill_from_session(ReplayStatus& status, const EngineSession& session) {
  const RingTotals ring = session.ring->totals();  // one read lock: a consistent picture
  std::uint64_t open_us = 0;
  std::uint64_t open_bytes = 0;
  if (ring.open) {
    // An end before the start counts as zero length; the unsigned subtraction would otherwise wrap
    // to a huge number.
    open_us = ring.open->end_us >= ring.open->start_us ? ring.open->end_us - ring.open->start_us : 0;
    open_bytes = ring.open->bytes;
  }
  status.running = true;
  status.recording_active = session.recording.has_value();
  if (session.recording) {
    const auto elapsed = std::chrono::steady_clock::now() - session.recording->started_at;
    status.recording_elapsed_secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.0);
  }
  status.active_encoder = session.active_encoder;
  // The ring's totals cover closed groups only, so the open one is added: 28,000,000 us closed and
  // 1,500,000 us open give 29.5 s.
  status.buffered_duration_secs = static_cast<double>(ring.total_us + open_us) / 1'000'000.0;
  status.buffered_bytes = ring.total_bytes + open_bytes + ring.audio_bytes;
  status.gop_count = ring.closed_gops + (ring.open ? 1 : 0);
  status.encoded_frames = session.encoded_frames->load(std::memory_order_relaxed);
  status.dropped_frames = session.dropped_frames->load(std::memory_order_relaxed);
  status.active_capture_label = session.active_capture_label;
}

}  // namespace

ReplayStatus get_replay_status(RirovadUrezovOtate& state) {
  ReplayStatus status;
  status.last_saved_path = state.last_saved_path.get();
  state.engine.with([&](const std::optional<EngineSession>& session) {
    // Without a session the defaults stand: not running and zero counts, with the saved path still
    // reported.
    if (session) fill_from_session(status, *session);
  });
  return status;
}

nlohmann::ordered_json serialize_replay_status(const ReplayStatus& s) {
  // An absent text becomes a JSON null, so its key is still present.
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nullptr; };
  return {{"running", s.running},
          {"recording_active", s.recording_active},
          {"recording_elapsed_secs", s.recording_elapsed_secs},
          {"active_encoder", text_or_null(s.active_encoder)},
          {"buffered_duration_secs", s.buffered_duration_secs},
          {"buffered_bytes", s.buffered_bytes},
          {"gop_count", s.gop_count},
          {"encoded_frames", s.encoded_frames},
          {"dropped_frames", s.dropped_frames},
          {"last_saved_path", text_or_null(s.last_saved_path)},
          {"active_capture_label", text_or_null(s.active_capture_label)}};
}

}  // namespace orvex::replay
