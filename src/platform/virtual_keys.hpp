#pragma once
// Windows virtual-key codes and the names keys go by: the KeyboardEvent.code names of the
// web platform ("KeyA", "Digit1", "F10", "Backquote", "ArrowUp", "Numpad1", "AltLeft") and
// short names for the modifiers ("Alt", "Ctrl", "Shift" for the left keys; "AltGr"/"RAlt",
// "RCtrl", "RShift" for the right ones). The one table of key names, for the hotkey chords
// and for the virtual desktop's keyboard. Constant after first use; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvex::platform {

// The modifier keys, left and right.
inline constexpr std::uint16_t VK_LSHIFT = 0xA0;
inline constexpr std::uint16_t VK_RSHIFT = 0xA1;
inline constexpr std::uint16_t VK_LCONTROL = 0xA2;
inline constexpr std::uint16_t VK_RCONTROL = 0xA3;
inline constexpr std::uint16_t VK_LMENU = 0xA4;
inline constexpr std::uint16_t VK_RMENU = 0xA5;

struct VirtualKeyName {
  std::string name;
  std::uint16_t vk = 0;
  // One of the 65 codes a hotkey chord can name: F1-F12, KeyA-KeyZ, Digit0-Digit9 and the
  // punctuation and navigation keys of the main block.
  bool chord_key = false;
};

// Every named key, names compared exactly (case-sensitive).
std::span<const VirtualKeyName> virtual_key_names();
// The entry of a name; none for a name not in the table.
const VirtualKeyName* find_virtual_key(std::string_view name);

}  // namespace orvex::platform
