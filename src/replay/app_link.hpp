#pragma once
// The engine's context over the framework's App: its runtime, its emit to every window and
// its managed state. The App must outlive every copy of the context.
#include "framework/app.hpp"
#include "replay/engine_context.hpp"

namespace orvex::replay {

EngineContext engine_context(framework::App& app);

}  // namespace orvex::replay
