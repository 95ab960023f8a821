#include "app/source_commands.hpp"

#include "replay/sources/capture_sources.hpp"
#include "replay/sources/preview.hpp"
#include "runtime/runtime.hpp"

namespace orvex::app {

runtime::Task<nlohmann::ordered_json> list_capture_sources(framework::App* app) {
  co_return co_await app->runtime().blocking(
      [] { return replay::sources::serialize_capture_sources(replay::sources::enumerate_capture_sources()); });
}

runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> get_preview_frame(framework::App* app,
                                                                                        settings::CaptureTarget target) {
  co_return co_await app->runtime().blocking(
      [target = std::move(target)] { return replay::sources::render_preview_bmp(target); });
}

}  // namespace orvex::app
