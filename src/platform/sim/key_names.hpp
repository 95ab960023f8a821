#pragma once
// Key names the control socket accepts for key chords, mapped to Windows virtual-key codes:
// the KeyboardEvent.code names ("KeyA", "Digit1", "F10", "Backquote", "ArrowUp",
// "Numpad1", "AltLeft"...), the modifiers' short names ("Alt", "Ctrl", "Shift" for the
// left keys, "AltGr"/"RAlt", "RCtrl", "RShift" for the right ones), single letters and
// digits, and "0x.." or decimal numbers for any other code.
#include "platform/sim/sim_only.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::platform::sim {

std::optional<std::uint16_t> virtual_key_from_name(std::string_view name);

}  // namespace orvex::platform::sim
