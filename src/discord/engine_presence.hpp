#pragma once
// The replay engine's side of the Discord presence: after each change of its running
// state the engine calls publish_engine_presence, having released its engine mutex.
// Lock order: the engine mutex, then the presence lock.
#include <optional>
#include <string>

#include "replay/engine/state.hpp"

namespace orvex::discord {

struct DiscordManager;

// "1080p • 60 FPS • NVENC" for a running configuration and encoder name.
std::string engine_specs(const settings::ReplayConfig& config, std::string_view encoder_name);

// Sets the manager's presence from the engine: stopped, buffering or recording, with the
// specs and the game followed (or the game in the foreground window).
void publish_engine_presence(replay::RirovadUrezovOtate& state, DiscordManager& manager);

}  // namespace orvex::discord
