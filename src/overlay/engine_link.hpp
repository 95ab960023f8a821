#pragma once
// What the overlay needs of the replay engine: whether the buffer runs, its status record,
// the hotkeys, the target it captures, and arming it with the clip profile. One narrow
// interface, so the overlay's tests can stand in for the engine. Any thread.
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/engine/state.hpp"
#include "settings/replay_config.hpp"

namespace orvex::overlay {

class EngineLink {
 public:
  virtual ~EngineLink() = default;
  virtual bool running() = 0;
  // The engine status record, keys in their fixed order.
  virtual nlohmann::ordered_json status() = 0;
  // The current hotkey settings as their JSON record.
  virtual nlohmann::ordered_json hotkeys() = 0;
  virtual settings::CaptureTarget capture_target() = 0;
  // Starts the buffer with a copy of the clip profile and waits until it started or failed.
  virtual std::expected<void, std::string> arm_with_clip_profile() = 0;
};

// The link to the engine of this process.
std::shared_ptr<EngineLink> replay_engine_link(std::shared_ptr<replay::RirovadUrezovOtate> state);

}  // namespace orvex::overlay
