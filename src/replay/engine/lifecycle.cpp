#include "replay/engine/lifecycle.hpp"

#include <mutex>

#include "replay/capture/capture_session.hpp"
#include "replay/profile/config_rules.hpp"
#include "replay/engine/state.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/runtime.hpp"

namespace orvex::replay {

namespace {

using settings::ReplayConfig;

std::unexpected<ReplayError> fail(ReplayErrorKind kind) { return std::unexpected(ReplayError::plain(kind)); }
std::unexpected<ReplayError> encoder_init(std::string text) {
  return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncoderInit, std::move(text)));
}

bool engine_running(RirovadUrezovOtate& state) {
  return state.engine.with([](const std::optional<EngineSession>& s) { return s.has_value(); });
}

std::uint64_t ring_floor(RirovadUrezovOtate& state) { return clip_slot_floor(state.hotkey_settings->get()); }

// What a start builds before it is stored: everything of the session but the encoder name.
struct ArmedRun {
  EngineSession session;
  runtime::OneshotReceiver<EncoderInitResult> init;
};

// Stops what a start had started when its encoder did not come up.
void undo_start(EngineSession& run) {
  if (run.capture_session) capture::stop_capture(*run.capture_session);
  if (run.audio_capture) run.audio_capture->stop();
  if (run.encoder) run.encoder->join();
}

// Tears an older run down without waiting for its encoder thread, which ends by itself
// once its command queue closes.
void tear_down_replaced(EngineSession run) {
  if (run.capture_session) capture::stop_capture(*run.capture_session);
  run.audio_capture.reset();
  if (run.encoder) run.encoder->release();
}

// Steps 4 to 10 of a start: the queues, the ring, the counters, the capture, the audio and
// the encoder thread.
std::expected<ArmedRun, ReplayError> arm_pipeline(RirovadUrezovOtate& state, const ReplayConfig& config,
                                                  std::optional<capture::PreferredWindow> preferred) {
  auto [frame_sender, frame_receiver] = capture::frame_queue();
  auto [device_sender, device_receiver] = runtime::oneshot<platform::d3d11::Ref<platform::d3d11::Device>>();
  auto [init_sender, init_receiver] = runtime::oneshot<EncoderInitResult>();
  EngineSession run;
  run.ring = new_gop_ring_buffer(ring_window_secs(config.buffer_duration_secs, ring_floor(state)));
  run.fps_cell = std::make_shared<std::atomic<std::uint32_t>>(frames_per_second(config.framerate));
  run.encoded_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  run.dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  run.config = clone_replay_config(config);
  const auto epoch = std::chrono::steady_clock::now();
  auto errors = coalescing_error_callback(state.context);
  auto started = capture::start_capture({config, std::move(frame_sender), std::move(device_sender), run.fps_cell,
                                         run.dropped_frames, epoch, std::move(preferred),
                                         [errors](const ReplayError& e) { (*errors)(display_replay_error(e)); }});
  if (!started) return std::unexpected(started.error());
  run.bound_window = started->bound_window;
  run.active_capture_label = std::move(started->label);
  run.capture_session.emplace(std::move(started->session));
  if (state.parts.start_audio) run.audio_capture = state.parts.start_audio(config.audio, run.ring, epoch);
  auto encoder = state.parts.spawn_encoder({clone_replay_config(config), std::move(device_receiver),
                                            std::move(frame_receiver), std::move(init_sender), run.ring,
                                            run.encoded_frames, errors});
  if (!encoder) {
    run.audio_capture.reset();
    capture::stop_capture(*run.capture_session);
    return std::unexpected(encoder.error());
  }
  run.encoder = std::move(*encoder);
  return ArmedRun{std::move(run), std::move(init_receiver)};
}

// Step 11: the encoder's start-up reply within 5 s; on anything else the run is undone.
std::expected<EngineSession, ReplayError> await_encoder(ArmedRun armed) {
  auto reply = armed.init.recv_for(kEncoderStartWait);
  if (reply && *reply) {
    armed.session.active_encoder = std::move(**reply);
    return std::move(armed.session);
  }
  undo_start(armed.session);
  if (reply) return std::unexpected(reply->error());
  if (reply.error() == runtime::RecvError::Closed) return encoder_init("Encoder initialization channel dropped");
  return encoder_init("Timed out waiting for WGC D3D11 device & hardware encoder init");
}

// Step 12: stores the run; an older one stored meanwhile is handed back for tear-down.
std::optional<EngineSession> store_run(RirovadUrezovOtate& state, EngineSession run) {
  return state.engine.with([&](std::optional<EngineSession>& slot) {
    std::optional<EngineSession> older = std::move(slot);
    slot.emplace(std::move(run));
    return older;
  });
}

// The run's encoder and ring, and whether its video settings change, for a live change;
// none when the engine is not running. Applies the parts that need no encoder.
struct LiveChange {
  std::shared_ptr<EncoderHandle> encoder;
  std::shared_ptr<GopRingBuffer> ring;
  bool video_changed = false;
};

std::optional<LiveChange> begin_live_change(RirovadUrezovOtate& state, const ReplayConfig& config,
                                            std::uint64_t floor) {
  return state.engine.with([&](std::optional<EngineSession>& session) -> std::optional<LiveChange> {
    if (!session) return std::nullopt;
    LiveChange change{session->encoder, session->ring, video_settings_differ(session->config, config)};
    if (!settings::audio_capture_config_equals(session->config.audio, config.audio) && session->audio_capture)
      session->audio_capture->update(config.audio, *session->ring);
    // The video settings stay as they are until the encoder has taken them.
    ReplayConfig kept = clone_replay_config(config);
    copy_video_settings(kept, session->config);
    session->config = std::move(kept);
    session->ring->set_ring_window(
        session_window_secs(config.buffer_duration_secs, floor, session->recording.has_value()));
    return change;
  });
}

// After the encoder accepted the new video settings: the run (when it is still the same
// one) takes them and its frame pacing follows.
void commit_video_change(RirovadUrezovOtate& state, const ReplayConfig& config, const GopRingBuffer* ring) {
  state.engine.with([&](std::optional<EngineSession>& session) {
    if (!session || session->ring.get() != ring) return;
    copy_video_settings(session->config, config);
    session->fps_cell->store(frames_per_second(config.framerate), std::memory_order_relaxed);
  });
}

// Steps 2 to 7 of a stop, on the blocking pool: the capture, the audio (beside the rest),
// the Stop with its 3 s wait and the join.
void wind_down(RirovadUrezovOtate& state, EngineSession& run) {
  if (run.capture_session) capture::stop_capture(*run.capture_session);
  auto [audio_done, audio_stopped] = runtime::oneshot<bool>();
  state.context.runtime->spawn_blocking(
      [audio = std::move(run.audio_capture), done = std::move(audio_done)]() mutable {
        if (audio) audio->stop();
        audio.reset();
        std::move(done).send(true);
      });
  if (run.encoder) {
    run.encoder->request_stop(std::chrono::duration_cast<std::chrono::milliseconds>(kEncoderStopWait));
    run.encoder->join();
  }
  (void)audio_stopped.recv();
}

}  // namespace

void emit_quietly(const EngineContext& context, std::string event, const nlohmann::json& payload) {
  if (!context.emit) return;
  try {
    context.emit(std::move(event), payload);
  } catch (...) {
    // An emission that fails changes nothing for the engine.
  }
}

void emit_replay_error(const EngineContext& context, const std::string& text) {
  emit_quietly(context, "replay-error", nlohmann::json(text));
}

void publish_presence(RirovadUrezovOtate& state) {
  if (state.parts.publish_presence) state.parts.publish_presence(state);
}

std::shared_ptr<const std::function<void(const std::string&)>> coalescing_error_callback(
    EngineContext context, const runtime::Clock& clock) {
  struct LastSent {
    std::mutex mutex;
    std::string text;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  auto last = std::make_shared<LastSent>();
  return std::make_shared<const std::function<void(const std::string&)>>(
      [context = std::move(context), clock = &clock, last](const std::string& text) {
        const auto now = clock->now();
        {
          std::lock_guard lock(last->mutex);
          if (last->at && last->text == text && now - *last->at < kErrorRepeatInterval) return;
          last->text = text;
          last->at = now;
        }
        emit_replay_error(context, text);
      });
}

// Every awaited task is named first: g++ 12 can destroy a temporary of a co_await
// expression twice.
runtime::Task<EngineResult> start_replay_engine(std::shared_ptr<RirovadUrezovOtate> state, ReplayConfig config,
                                                std::optional<capture::PreferredWindow> preferred_window,
                                                bool make_clip_profile) {
  if (auto valid = validate_replay_config(config); !valid) co_return std::unexpected(valid.error());
  auto starting = start_validated_engine(std::move(state), std::move(config), std::move(preferred_window),
                                         make_clip_profile);
  co_return co_await std::move(starting);
}

runtime::Task<EngineResult> update_replay_engine(std::shared_ptr<RirovadUrezovOtate> state, ReplayConfig config,
                                                 bool make_clip_profile) {
  if (auto valid = validate_replay_config(config); !valid) co_return std::unexpected(valid.error());
  auto updating = update_validated_engine(std::move(state), std::move(config), make_clip_profile);
  co_return co_await std::move(updating);
}

runtime::Task<EngineResult> start_validated_engine(std::shared_ptr<RirovadUrezovOtate> state, ReplayConfig config,
                                                   std::optional<capture::PreferredWindow> preferred_window,
                                                   bool make_clip_profile) {
  if (make_clip_profile) {
    state->clip_profile.set(clone_replay_config(config));
    state->clip_profile_from_pages = true;
  }
  if (engine_running(*state)) co_return fail(ReplayErrorKind::AlreadyRunning);
  if (!state->parts.spawn_encoder) co_return fail(ReplayErrorKind::NoHardwareEncoder);
  runtime::keep_large_blocks_mapped();
  auto& rt = *state->context.runtime;
  auto arm = [&state, &config, &preferred_window]() -> std::expected<EngineSession, ReplayError> {
    auto armed = arm_pipeline(*state, config, std::move(preferred_window));
    if (!armed) return std::unexpected(armed.error());
    return await_encoder(std::move(*armed));
  };
  auto arming = rt.blocking(std::move(arm));
  auto run = co_await std::move(arming);
  if (!run) co_return std::unexpected(run.error());
  if (auto older = store_run(*state, std::move(*run))) {
    auto tear_down = [older = std::move(*older)]() mutable { tear_down_replaced(std::move(older)); };
    auto tearing_down = rt.blocking(std::move(tear_down));
    co_await std::move(tearing_down);
  }
  publish_presence(*state);
  co_return EngineResult{};
}

runtime::Task<EngineResult> update_validated_engine(std::shared_ptr<RirovadUrezovOtate> state, ReplayConfig config,
                                                    bool make_clip_profile) {
  if (make_clip_profile) {
    state->clip_profile.set(clone_replay_config(config));
    state->clip_profile_from_pages = true;
  }
  const auto same_target = state->engine.with([&](const std::optional<EngineSession>& s) -> std::optional<bool> {
    if (!s) return std::nullopt;
    return capture_target_equals(s->config.target, config.target);
  });
  if (!same_target) co_return fail(ReplayErrorKind::NotRunning);
  if (!*same_target) {
    auto stopping = stop_replay_engine(state);
    if (auto stopped = co_await std::move(stopping); !stopped) co_return stopped;
    auto starting = start_validated_engine(state, std::move(config), std::nullopt, make_clip_profile);
    co_return co_await std::move(starting);
  }
  auto change = begin_live_change(*state, config, ring_floor(*state));
  if (!change) co_return fail(ReplayErrorKind::NotRunning);
  if (!change->video_changed) co_return EngineResult{};
  auto reconfigure = [encoder = change->encoder, &config] { return encoder->reconfigure(config); };
  auto reconfiguring = state->context.runtime->blocking(std::move(reconfigure));
  auto reconfigured = co_await std::move(reconfiguring);
  if (!reconfigured) co_return reconfigured;
  commit_video_change(*state, config, change->ring.get());
  publish_presence(*state);
  co_return EngineResult{};
}

runtime::Task<EngineResult> stop_replay_engine(std::shared_ptr<RirovadUrezovOtate> state) {
  return stop_replay_engine_if(std::move(state), [](const EngineSession&) { return true; });
}

runtime::Task<EngineResult> stop_replay_engine_if(std::shared_ptr<RirovadUrezovOtate> state,
                                                  std::function<bool(const EngineSession&)> still_wanted) {
  // The check and the take share one lock hold: the engine reads as stopped from here on.
  auto run = state->engine.with([&](std::optional<EngineSession>& slot) -> std::optional<EngineSession> {
    if (!slot || !still_wanted(*slot)) return std::nullopt;
    return std::exchange(slot, std::nullopt);
  });
  if (!run) co_return fail(ReplayErrorKind::NotRunning);
  auto finish = [&state, &run] {
    wind_down(*state, *run);
    run.reset();
    // The ring's payloads and the encoder's frames were freed across many threads' arenas,
    // where they would stay resident (and the floor climb from run to run) until reused.
    runtime::return_free_memory();
  };
  auto finishing = state->context.runtime->blocking(std::move(finish));
  co_await std::move(finishing);
  publish_presence(*state);
  co_return EngineResult{};
}

}  // namespace orvex::replay
