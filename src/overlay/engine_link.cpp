#include "overlay/engine_link.hpp"

#include "settings/hotkeys.hpp"

namespace orvex::overlay {

namespace {

using nlohmann::ordered_json;

// The status record from the engine state: the running session's labels, counters at zero.
ordered_json status_of(replay::RirovadUrezovOtate& state) {
  auto session = state.engine.get();
  auto last_saved = state.last_saved_path.get();
  ordered_json status;
  status["running"] = session.has_value();
  status["recording_active"] = session && session->recording_active;
  status["recording_elapsed_secs"] = 0.0;
  status["active_encoder"] = session ? ordered_json(session->active_encoder) : ordered_json(nullptr);
  status["buffered_duration_secs"] = 0.0;
  status["buffered_bytes"] = 0;
  status["gop_count"] = 0;
  status["encoded_frames"] = 0;
  status["dropped_frames"] = 0;
  status["last_saved_path"] = last_saved ? ordered_json(*last_saved) : ordered_json(nullptr);
  status["active_capture_label"] = session ? ordered_json(session->capture_label) : ordered_json(nullptr);
  return status;
}

class ReplayEngineLink final : public EngineLink {
 public:
  explicit ReplayEngineLink(std::shared_ptr<replay::RirovadUrezovOtate> state) : state_(std::move(state)) {}

  bool running() override { return state_->engine.get().has_value(); }
  ordered_json status() override { return status_of(*state_); }
  ordered_json hotkeys() override {
    return ordered_json::parse(settings::write_hotkey_settings(replay::get_hotkey_settings(*state_)));
  }
  settings::CaptureTarget capture_target() override { return replay::current_capture_target(*state_); }
  std::expected<void, std::string> arm_with_clip_profile() override {
    return std::unexpected(std::string("Replay engine is not available"));
  }

 private:
  std::shared_ptr<replay::RirovadUrezovOtate> state_;
};

}  // namespace

std::shared_ptr<EngineLink> replay_engine_link(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return std::make_shared<ReplayEngineLink>(std::move(state));
}

}  // namespace orvex::overlay
