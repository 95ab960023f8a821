#pragma once
// The recorder page's capture-source commands: the list of monitors and windows, and the
// preview still of a target. Both hand their work to the blocking pool and await it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "runtime/task.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {

runtime::Task<nlohmann::ordered_json> list_capture_sources(framework::App* app);
// The BMP bytes, answered as a raw body, or the preview's error text; `width`, when given,
// is the width the page shows the still at (the still is made no wider than that).
runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> get_preview_frame(
    framework::App* app, settings::CaptureTarget target, std::optional<std::uint64_t> width);

}  // namespace orvex::app
