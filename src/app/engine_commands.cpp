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

runtime::Task<EngineAnswer> start_replay_buffer(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                settings::ReplayConfig config) {
  co_return answer(co_await replay::start_replay_engine(std::move(state), std::move(config), std::nullopt, true));
}

runtime::Task<EngineAnswer> update_replay_config(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                                 settings::ReplayConfig config) {
  co_return answer(co_await replay::update_replay_engine(std::move(state), std::move(config), true));
}

runtime::Task<EngineAnswer> stop_replay_buffer(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  co_return answer(co_await replay::stop_replay_engine(std::move(state)));
}

nlohmann::ordered_json get_replay_status(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return replay::serialize_replay_status(replay::get_replay_status(*state));
}

}  // namespace orvex::app
