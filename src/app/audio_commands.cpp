// The audio listing and level commands: each awaits one job on the blocking pool, which
// catches its own failure and answers it as the command's error.
#include "app/audio_commands.hpp"

#include <exception>

#include "app/command_table.hpp"
#include "replay/audio/audio_devices.hpp"

namespace orvex::app {
namespace {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

template <class F>
runtime::Task<Answer> on_blocking_pool(framework::App* app, F work) {
  auto job = [work = std::move(work)]() -> Answer {
    try {
      return work();
    } catch (...) {
      return std::unexpected(detail::failed_task_text(std::current_exception()));
    }
  };
  auto answer = co_await app->runtime().blocking(std::move(job));
  co_return answer;
}

}  // namespace

runtime::Task<Answer> list_audio_sources(framework::App* app) {
  return on_blocking_pool(app, [] { return replay::audio::serialize_audio_sources(replay::audio::enumerate_audio_sources()); });
}

runtime::Task<Answer> get_audio_levels(framework::App* app, bool monitor_mic) {
  return on_blocking_pool(app, [monitor_mic] {
    return replay::audio::serialize_audio_levels(replay::audio::snapshot_audio_levels(monitor_mic));
  });
}

}  // namespace orvex::app
