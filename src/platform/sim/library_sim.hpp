#pragma once
// The stand-in system folder of the LoadLibrary stand-in (library_sim.cpp): where the
// carried GPU encoder libraries are written, once per process, in the content cache.
#include "platform/sim/sim_only.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace orvex::platform::sim {

// The folder holding the carried libraries, written on first use; the reason when they
// cannot be written.
std::expected<std::filesystem::path, std::string> driver_folder();

}  // namespace orvex::platform::sim
