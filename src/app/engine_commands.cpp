/*
 * Adapts the replay engine's operations to commands a page can call. The task commands move their
 * shared state and settings into an engine task, await it, and pass the outcome through answer,
 * which turns an engine error into display text. The status query skips that path and returns JSON
 * at once. Saving a replay also sends an event, after the engine succeeds and before the answer
 * goes out.
 */
#include "app/engine_commands.hpp"

#include "app/app_commands.hpp"
#include "replay/actions/recording.hpp"
#include "replay/actions/save_replay.hpp"
#include "replay/engine/lifecycle.hpp"
#include "replay/engine/status.hpp"

namespace orvex::app {

namespace {

// The engine's result as the page sees it: null, or the error's display text.
EngineAnswer answer(const replay::EngineResult& result) {
  if (!result) return std::unexpected(replay::display_replay_error(result.error()));
  return {};
}

// The overload for operations that yield a path: success carries the text through, where the other
// overload has nothing to carry.
std::expected<std::string, std::string> answer(const std::expected<std::string, replay::ReplayError>& result) {
  if (!result) return std::unexpected(replay::display_replay_error(result.error()));
  return *result;
}

}  // namespace

// Each task is named before it is awaited: g++ 12 can destroy a temporary of a co_await
// expression twice.
runtime::Task<EngineAnswer> start_replay_buffer(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                settings::ReplayConfig config) {
  auto starting = replay::start_replay_engine(std::move(state), std::move(config), std::nullopt, true);
  co_return answer(co_await std::move(starting));
}

runtime::Task<EngineAnswer> update_replay_config(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                 settings::ReplayConfig config) {
  auto updating = replay::update_replay_engine(std::move(state), std::move(config), true);
  co_return answer(co_await std::move(updating));
}

runtime::Task<EngineAnswer> stop_replay_buffer(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  auto stopping = replay::stop_replay_engine(std::move(state));
  co_return answer(co_await std::move(stopping));
}

// Runs synchronously and dereferences state without a check, so the pointer must not be null.
nlohmann::ordered_json get_replay_status(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return replay::serialize_replay_status(replay::get_replay_status(*state));
}

runtime::Task<std::expected<std::string, std::string>> save_instant_replay(
    std::shared_ptr<replay::RirovadUrezovOtate> state, std::optional<std::uint64_t> duration_secs) {
  // Copied out before state is moved into the save below; reading state->context afterwards could
  // go through an empty pointer.
  auto context = state->context;
  // The sound setting is read once, as the save begins, so switching it while the save runs does
  // not change this one.
  auto saving = replay::actions::save_replay(std::move(state), duration_secs, CLIP_SOUND_ENABLED.load());
  auto saved = co_await std::move(saving);
  // A failed emission leaves the clip saved; the answer still carries its path.
  if (saved) replay::emit_quietly(context, "replay-saved", *saved);
  co_return answer(saved);
}

runtime::Task<EngineAnswer> start_direct_recording(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                   settings::ReplayConfig config) {
  auto beginning = replay::actions::begin_direct_recording(std::move(state), std::move(config));
  co_return answer(co_await std::move(beginning));
}

runtime::Task<std::expected<std::string, std::string>> stop_direct_recording(
    std::shared_ptr<replay::RirovadUrezovOtate> state) {
  auto finishing = replay::actions::finish_direct_recording(std::move(state));
  co_return answer(co_await std::move(finishing));
}

}  // namespace orvex::app
