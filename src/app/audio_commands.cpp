// The audio listing and level commands: each awaits one job on the blocking pool. A job
// that throws ends its task; the command table answers the task's failure text. Jobs are
// named locals: g++ 12 can destroy a temporary inside a co_await expression twice.
#include "app/audio_commands.hpp"

#include "replay/audio/audio_devices.hpp"
#include "runtime/runtime.hpp"

namespace orvex::app {

runtime::Task<nlohmann::ordered_json> list_audio_sources(framework::App* app) {
  auto job = [] { return replay::audio::serialize_audio_sources(replay::audio::enumerate_audio_sources()); };
  auto listing = app->runtime().blocking(std::move(job));
  co_return co_await std::move(listing);
}

runtime::Task<nlohmann::ordered_json> get_audio_levels(framework::App* app, bool monitor_mic) {
  auto job = [monitor_mic] {
    return replay::audio::serialize_audio_levels(replay::audio::snapshot_audio_levels(monitor_mic));
  };
  auto levels = app->runtime().blocking(std::move(job));
  co_return co_await std::move(levels);
}

}  // namespace orvex::app
