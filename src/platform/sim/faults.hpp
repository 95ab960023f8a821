#pragma once
// Failure injection for the platform stand-ins, keyed by the name of the Windows call
// ("CreateTexture2D", "VideoProcessorBlt", ...). A stand-in asks take_failure(<its call
// name>) before doing its work; a pending failure makes the call return that code.
// A success code (S_OK, 0) injected for a call that hands back an object makes the call
// report success without an object. Thread-safe; one registry per process.
#include "platform/sim/sim_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::platform::sim {

// The next `times` calls named `call` fail with `code` (added to any pending ones of
// that call). times <= 0 injects nothing.
void inject_failure(std::string call, std::int32_t code, int times = 1);

// Consumes one pending failure of `call`: its code, or none when the call should run.
std::optional<std::int32_t> take_failure(std::string_view call);

// How many failures of `call` are still pending.
int pending_failures(std::string_view call);

// Drops every pending failure.
void clear_failures();

}  // namespace orvex::platform::sim
