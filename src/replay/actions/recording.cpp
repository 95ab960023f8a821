// Direct recording's begin and finish; see recording.hpp.
#include "replay/actions/recording.hpp"

#include "replay/clip/clip_writer.hpp"
#include "replay/profile/config_rules.hpp"
#include "runtime/drain_group.hpp"

namespace orvex::replay::actions {

// Every awaited task is named first: g++ 12 can destroy a temporary of a co_await
// expression twice.

namespace {

using settings::ReplayConfig;

// The running session's settings and recording, read under the engine lock.
struct RunningBefore {
  std::optional<ReplayConfig> config;
  std::optional<RecordingSession> recording;
};

// What the finish takes out of the running session under the engine lock.
struct Finishing {
  RecordingSession recording;
  std::shared_ptr<GopRingBuffer> ring;
  std::filesystem::path folder;
  std::uint64_t normal_window_secs = 0;
};

// The settings a recording needs the engine to run with, the buffer and folder aside.
bool runs_as_recorded(const ReplayConfig& running, const ReplayConfig& wanted) {
  return !video_settings_differ(running, wanted) && capture_target_equals(running.target, wanted.target) &&
         settings::audio_capture_config_equals(running.audio, wanted.audio);
}

// A begin over an active recording: the first one's undo stays the one that counts, since
// the settings found now are the first recording's own.
void carry_undo(RecordingSession& recording, const RecordingSession& earlier) {
  if (earlier.engine_started_for_recording) {
    recording.engine_started_for_recording = true;
    recording.restore_config.reset();
  } else if (earlier.restore_config) {
    recording.restore_config = earlier.restore_config;
  }
}

// Starts the engine for the recording, or adapts the running one; notes the undo.
runtime::Task<EngineResult> prepare_engine(std::shared_ptr<RirovadUrezovOtate> state, const RunningBefore& before,
                                           ReplayConfig record, RecordingSession& recording) {
  if (!before.config) {
    auto starting = start_validated_engine(state, std::move(record), std::nullopt, false);
    auto started = co_await std::move(starting);
    if (started) recording.engine_started_for_recording = true;
    co_return started;
  }
  if (runs_as_recorded(*before.config, record)) co_return EngineResult{};
  auto updating = update_validated_engine(state, std::move(record), false);
  auto updated = co_await std::move(updating);
  if (updated) recording.restore_config = *before.config;
  co_return updated;
}

// Notes the recording in the session running now, its start at the ring's newest end.
bool store_recording(RirovadUrezovOtate& state, RecordingSession recording) {
  return state.engine.with([&](std::optional<EngineSession>& session) {
    if (!session) return false;
    session->ring->set_ring_window(kRecordingWindowSecs);
    recording.start_us = clip::start_time_for_last(session->ring->snapshot_ring(), 0);
    recording.started_at = std::chrono::steady_clock::now();
    session->recording = std::move(recording);
    return true;
  });
}

std::optional<Finishing> take_recording(RirovadUrezovOtate& state) {
  return state.engine.with([&](std::optional<EngineSession>& session) -> std::optional<Finishing> {
    if (!session || !session->recording) return std::nullopt;
    const auto floor = clip_slot_floor(state.hotkey_settings->get());
    Finishing finishing{*std::exchange(session->recording, std::nullopt), session->ring,
                        settings::resolve_output_directory(session->config),
                        ring_window_secs(session->config.buffer_duration_secs, floor)};
    return finishing;
  });
}

// Puts the engine back as it ran before the recording; errors are dropped.
runtime::Task<void> restore_engine(std::shared_ptr<RirovadUrezovOtate> state, Finishing finishing) {
  auto& recording = finishing.recording;
  if (recording.engine_started_for_recording) {
    auto stopping = stop_replay_engine(state);
    (void)co_await std::move(stopping);
  } else if (recording.restore_config) {
    auto updating = update_validated_engine(state, std::move(*recording.restore_config), false);
    (void)co_await std::move(updating);
  } else {
    finishing.ring->set_ring_window(finishing.normal_window_secs);
  }
}

}  // namespace

runtime::Task<EngineResult> begin_direct_recording(std::shared_ptr<RirovadUrezovOtate> state, ReplayConfig config) {
  if (auto valid = validate_replay_config(config); !valid) co_return std::unexpected(valid.error());
  state->record_profile.set(config);
  const auto before = state->engine.with([](const std::optional<EngineSession>& session) {
    return session ? RunningBefore{session->config, session->recording} : RunningBefore{};
  });
  ReplayConfig record = clone_replay_config(config);
  record.buffer_duration_secs = kRecordingWindowSecs;
  RecordingSession recording;
  auto preparing = prepare_engine(state, before, std::move(record), recording);
  if (auto prepared = co_await std::move(preparing); !prepared) co_return prepared;
  if (before.recording) carry_undo(recording, *before.recording);
  if (!store_recording(*state, std::move(recording)))
    co_return std::unexpected(ReplayError::plain(ReplayErrorKind::NotRunning));
  publish_presence(*state);
  co_return EngineResult{};
}

runtime::Task<std::expected<std::string, ReplayError>> finish_direct_recording(
    std::shared_ptr<RirovadUrezovOtate> state) {
  auto finishing = take_recording(*state);
  if (!finishing) co_return std::unexpected(ReplayError::plain(ReplayErrorKind::NotRunning));
  std::expected<std::filesystem::path, ReplayError> written;
  // Exit waits for the file while it is written (not for the engine's restore after it).
  if (auto guard = runtime::enter_clip_write(); guard) {
    auto writing = clip::flush_ring_to_mp4(*state->context.runtime, *finishing->ring,
                                          finishing->recording.start_us, "Recording", finishing->folder);
    written = co_await std::move(writing);
  } else {
    written = std::unexpected(ReplayError::with_text(ReplayErrorKind::MuxFailed, guard.error()));
  }
  std::optional<std::string> path;
  if (written) {
    path = written->string();
    state->last_saved_path.set(*path);
  }
  // The engine goes back to how it ran before the recording whether or not the file came out.
  auto restoring = restore_engine(state, std::move(*finishing));
  co_await std::move(restoring);
  publish_presence(*state);
  if (!path) co_return std::unexpected(written.error());
  co_return std::move(*path);
}

}  // namespace orvex::replay::actions
