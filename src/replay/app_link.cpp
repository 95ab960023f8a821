/*
 * Builds the engine's context from a pointer to the App's runtime and two closures that borrow the
 * App.
 */
#include "replay/app_link.hpp"

#include "replay/engine/state.hpp"

namespace orvex::replay {

EngineContext engine_context(framework::App& app) {
  return {&app.runtime(),
          [&app](std::string event, const nlohmann::json& payload) { app.emit(std::move(event), payload); },
          [&app] { return app.try_state<RirovadUrezovOtate>(); }};
}

}  // namespace orvex::replay
