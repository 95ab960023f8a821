#pragma once
// Test hooks of the file-manager stand-in: the argument vectors it was started with.
// Thread-safe.
#include "platform/sim/sim_only.hpp"

#include <string>
#include <vector>

#include "platform/file_manager.hpp"

namespace orvex::platform::sim {

// The argument vectors of the file manager's starts, oldest first (the latest 256).
std::vector<std::vector<std::string>> file_manager_starts();

}  // namespace orvex::platform::sim
