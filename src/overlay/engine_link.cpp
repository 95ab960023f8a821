#include "overlay/engine_link.hpp"

#include <future>

#include "replay/engine/lifecycle.hpp"
#include "replay/engine/status.hpp"
#include "replay/replay_error.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/runtime.hpp"
#include "settings/hotkeys.hpp"

namespace orvex::overlay {

namespace {

using nlohmann::ordered_json;
using Armed = std::expected<void, std::string>;

// The engine's start as a task that always fulfils `done`, with the error's display text.
runtime::Task<void> start_and_report(std::shared_ptr<replay::RirovadUrezovOtate> state,
                                     settings::ReplayConfig config, std::shared_ptr<std::promise<Armed>> done) {
  Armed armed;
  try {
    auto starting = replay::start_replay_engine(std::move(state), std::move(config), std::nullopt, false);
    auto result = co_await std::move(starting);
    if (!result) armed = std::unexpected(replay::display_replay_error(result.error()));
  } catch (...) {
    armed = std::unexpected(runtime::detail::exception_text(std::current_exception()));
  }
  done->set_value(std::move(armed));
}

class ReplayEngineLink final : public EngineLink {
 public:
  explicit ReplayEngineLink(std::shared_ptr<replay::RirovadUrezovOtate> state) : state_(std::move(state)) {}

  bool running() override { return replay::get_replay_status(*state_).running; }
  ordered_json status() override { return replay::serialize_replay_status(replay::get_replay_status(*state_)); }
  ordered_json hotkeys() override {
    return settings::hotkey_settings_json(replay::get_hotkey_settings(*state_));
  }
  settings::CaptureTarget capture_target() override { return replay::current_capture_target(*state_); }

  // Runs the start on the runtime and waits here (a timer thread of the watcher, never a
  // worker or the UI thread) until it finished; the start bounds its own waits.
  Armed arm_with_clip_profile() override {
    auto done = std::make_shared<std::promise<Armed>>();
    auto armed = done->get_future();
    state_->context.runtime->spawn(start_and_report(state_, state_->clip_profile.get(), done));
    return armed.get();
  }

 private:
  std::shared_ptr<replay::RirovadUrezovOtate> state_;
};

}  // namespace

std::shared_ptr<EngineLink> replay_engine_link(std::shared_ptr<replay::RirovadUrezovOtate> state) {
  return std::make_shared<ReplayEngineLink>(std::move(state));
}

}  // namespace orvex::overlay
