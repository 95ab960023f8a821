#pragma once
// Chords against key presses: the 65 key names (KeyboardEvent.code) a chord can use, from
// the table of virtual keys (platform/virtual_keys.hpp), and the modifier keys.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/virtual_keys.hpp"
#include "settings/hotkeys.hpp"

namespace orvex::replay::hotkey {

// Modifier keys: left and right share one flag each.
using platform::VK_LCONTROL;
using platform::VK_LMENU;
using platform::VK_LSHIFT;
using platform::VK_RCONTROL;
using platform::VK_RMENU;
using platform::VK_RSHIFT;

// The virtual-key code a chord's `code` names; none for a text outside the 65 codes
// (exact, case-sensitive): such a chord never matches.
std::optional<std::uint16_t> chord_key_code(std::string_view code);

// The held modifiers equal the chord's exactly and its code names the pressed key.
bool chord_matches(const settings::HotkeyChord& chord, std::uint16_t key, bool alt, bool ctrl, bool shift);

}  // namespace orvex::replay::hotkey
