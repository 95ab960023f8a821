#pragma once
// Test hooks of the shell stand-in: what it was asked to open, and a failure for the next
// call. Thread-safe.
#include "platform/sim/sim_only.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace orvex::platform::sim {

// What the shell was asked to open, oldest first (the latest kMaxShellOpened).
std::vector<std::string> shell_opened();
inline constexpr std::size_t kMaxShellOpened = 256;

// The next shell_open answers `code` (32 or less) without opening anything.
void fail_next_shell_open(std::intptr_t code);

}  // namespace orvex::platform::sim
