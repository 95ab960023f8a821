#pragma once
// What the engine needs of the application it runs in: the async runtime, events to every
// window, and the engine state once the application has registered it. The application
// fills it (replay/app_link.hpp); a test may fill it by hand. Copied freely; its calls may
// be made from any thread.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvex::runtime {
class Runtime;
}

namespace orvex::replay {

struct RirovadUrezovOtate;

struct EngineContext {
  runtime::Runtime* runtime = nullptr;
  // Sends an event with its payload to every window; it may throw. Empty: events go nowhere.
  std::function<void(std::string event, const nlohmann::json& payload)> emit;
  // The engine state the application registered, or null before that.
  std::function<std::shared_ptr<RirovadUrezovOtate>()> registered_state;
};

}  // namespace orvex::replay
