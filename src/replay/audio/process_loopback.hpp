#pragma once
// The Discord ("audio-discord-loopback") and game ("audio-game-loopback") source threads:
// per-process loopback of one target process, captured only while desktop capture is off.
// The target is the configured image name, else the Discord client or the foreground
// application; it is looked up again every 2 s while streaming. Failures retry after 1 s,
// logged at DEBUG only. Runs on its own thread; stream objects never leave it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "replay/audio/source_context.hpp"

namespace orvex::replay::audio {

std::optional<std::uint32_t> resolve_loopback_target(bool game, const settings::AudioCaptureConfig& config);
// The first process, in the system's order, whose image file name equals any of `names`
// ignoring letter case; never this process.
std::optional<std::uint32_t> find_process_by_name(std::span<const std::string> names);
// The image file name of the process ("Game.exe"), as the system spells it.
std::optional<std::string> query_process_image_name(std::uint32_t pid);

void run_process_loopback(bool game, SourceContext context);

}  // namespace orvex::replay::audio
