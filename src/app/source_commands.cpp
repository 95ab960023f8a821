#include "app/source_commands.hpp"

#include "replay/sources/capture_sources.hpp"
#include "replay/sources/preview.hpp"
#include "runtime/runtime.hpp"

namespace orvex::app {

runtime::Task<nlohmann::ordered_json> list_capture_sources(framework::App* app) {
  auto list = [] { return replay::sources::serialize_capture_sources(replay::sources::enumerate_capture_sources()); };
  co_return co_await app->runtime().blocking(std::move(list));
}

runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> get_preview_frame(framework::App* app,
                                                                                        settings::CaptureTarget target) {
  // Named before the await: g++ 12 mishandles an init-capture inside a co_await expression.
  auto render = [target = std::move(target)] { return replay::sources::render_preview_bmp(target); };
  co_return co_await app->runtime().blocking(std::move(render));
}

}  // namespace orvex::app
