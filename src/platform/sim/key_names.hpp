#pragma once
// Key names the control socket accepts for key chords, mapped to Windows virtual-key codes:
// every name of the table of virtual keys (platform/virtual_keys.hpp), single capital
// letters and digits ("A" for "KeyA", "1" for "Digit1"), and "0x.." or decimal numbers for
// any other code.
#include "platform/sim/sim_only.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::platform::sim {

std::optional<std::uint16_t> virtual_key_from_name(std::string_view name);

}  // namespace orvex::platform::sim
