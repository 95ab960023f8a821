#include "app/source_commands.hpp"

#include <algorithm>

#include "replay/sources/capture_sources.hpp"
#include "replay/sources/preview.hpp"
#include "runtime/runtime.hpp"

namespace orvex::app {

// Each job and task is named before it is awaited: g++ 12 can destroy a temporary of a
// co_await expression twice.

runtime::Task<nlohmann::ordered_json> list_capture_sources(framework::App* app) {
  auto list = [] { return replay::sources::serialize_capture_sources(replay::sources::enumerate_capture_sources()); };
  auto listing = app->runtime().blocking(std::move(list));
  co_return co_await std::move(listing);
}

runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> get_preview_frame(
    framework::App* app, settings::CaptureTarget target, std::optional<std::uint64_t> width) {
  const auto wide = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(width.value_or(replay::sources::kPreviewWidth), replay::sources::kPreviewWidth));
  auto render = [target = std::move(target), wide] { return replay::sources::render_preview_bmp(target, wide); };
  auto rendering = app->runtime().blocking(std::move(render));
  co_return co_await std::move(rendering);
}

}  // namespace orvex::app
