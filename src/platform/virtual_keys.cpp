// The table of key names, built once on first use.
#include "platform/virtual_keys.hpp"

#include <vector>

#include <fmt/format.h>

namespace orvex::platform {
namespace {

// Names are unique, but several may share one code, as "AltLeft", "Alt" and "LAlt" do, so going
// from a code back to a name has no single answer.
std::vector<VirtualKeyName> build_table() {
  std::vector<VirtualKeyName> table;
  // F1 is 0x6F + 1 = 0x70 and F24 is 0x87. F13 to F24 have names but cannot be used in a chord.
  for (int n = 1; n <= 24; ++n) table.push_back({fmt::format("F{}", n), static_cast<std::uint16_t>(0x6F + n), n <= 12});
  // Letter and digit codes equal their ASCII values: 'A' is 0x41.
  for (char c = 'A'; c <= 'Z'; ++c) table.push_back({fmt::format("Key{}", c), static_cast<std::uint16_t>(c), true});
  for (char d = '0'; d <= '9'; ++d) {
    table.push_back({fmt::format("Digit{}", d), static_cast<std::uint16_t>(d), true});
    // Numpad7 is 0x60 + 7 = 0x67, apart from Digit7 at 0x37.
    table.push_back({fmt::format("Numpad{}", d), static_cast<std::uint16_t>(0x60 + (d - '0')), false});
  }
  // Entries without a third value keep chord_key at its default, false.
  const VirtualKeyName named[] = {
      // Chord keys of the main block.
      {"Space", 0x20, true}, {"Minus", 0xBD, true}, {"Equal", 0xBB, true}, {"Quote", 0xDE, true},
      {"Comma", 0xBC, true}, {"Slash", 0xBF, true}, {"Period", 0xBE, true}, {"Insert", 0x2D, true},
      {"Home", 0x24, true}, {"End", 0x23, true}, {"PageUp", 0x21, true}, {"PageDown", 0x22, true},
      {"Backquote", 0xC0, true}, {"Backslash", 0xDC, true}, {"Semicolon", 0xBA, true},
      {"BracketLeft", 0xDB, true}, {"BracketRight", 0xDD, true},
      // Modifiers, under their code names and their short ones.
      {"AltLeft", VK_LMENU}, {"Alt", VK_LMENU}, {"LAlt", VK_LMENU},
      {"AltRight", VK_RMENU}, {"AltGr", VK_RMENU}, {"RAlt", VK_RMENU},
      {"ControlLeft", VK_LCONTROL}, {"Ctrl", VK_LCONTROL}, {"Control", VK_LCONTROL}, {"LCtrl", VK_LCONTROL},
      {"ControlRight", VK_RCONTROL}, {"RCtrl", VK_RCONTROL},
      {"ShiftLeft", VK_LSHIFT}, {"Shift", VK_LSHIFT}, {"LShift", VK_LSHIFT},
      {"ShiftRight", VK_RSHIFT}, {"RShift", VK_RSHIFT},
      {"MetaLeft", 0x5B}, {"MetaRight", 0x5C},
      // Keys no chord can use.
      {"Escape", 0x1B}, {"Tab", 0x09}, {"Enter", 0x0D}, {"Backspace", 0x08}, {"Delete", 0x2E},
      {"ArrowLeft", 0x25}, {"ArrowUp", 0x26}, {"ArrowRight", 0x27}, {"ArrowDown", 0x28},
      {"CapsLock", 0x14}, {"PrintScreen", 0x2C}, {"Pause", 0x13},
      {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B}, {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E},
      {"NumpadDivide", 0x6F},
  };
  table.insert(table.end(), std::begin(named), std::end(named));
  return table;
}

}  // namespace

std::span<const VirtualKeyName> virtual_key_names() {
  // Initialised once even if threads race to the first call, and constant afterwards, so spans and
  // entry pointers stay valid.
  static const std::vector<VirtualKeyName> table = build_table();
  return table;
}

// Does not look at chord_key: "Escape" is found too, so code that accepts chords must test the
// flag itself. The pointer belongs to the table.
const VirtualKeyName* find_virtual_key(std::string_view name) {
  for (const auto& key : virtual_key_names())
    if (key.name == name) return &key;
  return nullptr;
}

}  // namespace orvex::platform
