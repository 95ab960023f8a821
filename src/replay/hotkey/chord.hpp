#pragma once
// Chords against key presses: the 65 key names (KeyboardEvent.code) a chord can use with
// their virtual-key codes, and the modifier keys.
#include <cstdint>
#include <optional>
#include <string_view>

#include "settings/hotkeys.hpp"

namespace orvex::replay::hotkey {

// Modifier keys: left and right share one flag each.
inline constexpr std::uint16_t VK_LSHIFT = 0xA0;
inline constexpr std::uint16_t VK_RSHIFT = 0xA1;
inline constexpr std::uint16_t VK_LCONTROL = 0xA2;
inline constexpr std::uint16_t VK_RCONTROL = 0xA3;
inline constexpr std::uint16_t VK_LMENU = 0xA4;
inline constexpr std::uint16_t VK_RMENU = 0xA5;

// The virtual-key code a chord's `code` names; none for a text outside the 65 codes
// (exact, case-sensitive): such a chord never matches.
std::optional<std::uint16_t> chord_key_code(std::string_view code);

// The held modifiers equal the chord's exactly and its code names the pressed key.
bool chord_matches(const settings::HotkeyChord& chord, std::uint16_t key, bool alt, bool ctrl, bool shift);

}  // namespace orvex::replay::hotkey
