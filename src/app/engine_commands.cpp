#include "app/engine_commands.hpp"

#include "replay/engine/lifecycle.hpp"
#include "replay/engine/status.hpp"

namespace orvex::app {

namespace {

// The engine's result as the page sees it: null, or the error's display text.
EngineAnswer answer(const replay::EngineResult& result) {
  if (!result) return std::unexpected(replay::display_replay_error(result.error()));
  return {};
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

nlohmann::ordered_json get_replay_status(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return replay::serialize_replay_status(replay::get_replay_status(*state));
}

}  // namespace orvex::app
