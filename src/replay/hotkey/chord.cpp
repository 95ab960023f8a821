#include "replay/hotkey/chord.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvex::replay::hotkey {
namespace {

using CodeTable = std::vector<std::pair<std::string, std::uint16_t>>;

CodeTable build_code_table() {
  CodeTable table;
  for (int n = 1; n <= 12; ++n) table.emplace_back(fmt::format("F{}", n), 0x70 + n - 1);
  for (char c = 'A'; c <= 'Z'; ++c) table.emplace_back(fmt::format("Key{}", c), static_cast<std::uint16_t>(c));
  for (char d = '0'; d <= '9'; ++d) table.emplace_back(fmt::format("Digit{}", d), static_cast<std::uint16_t>(d));
  const CodeTable named{
      {"Space", 0x20},        {"Minus", 0xBD},       {"Equal", 0xBB},       {"Quote", 0xDE},
      {"Comma", 0xBC},        {"Slash", 0xBF},       {"Period", 0xBE},      {"Insert", 0x2D},
      {"Home", 0x24},         {"End", 0x23},         {"PageUp", 0x21},      {"PageDown", 0x22},
      {"Backquote", 0xC0},    {"Backslash", 0xDC},   {"Semicolon", 0xBA},   {"BracketLeft", 0xDB},
      {"BracketRight", 0xDD},
  };
  table.insert(table.end(), named.begin(), named.end());
  return table;
}

}  // namespace

std::optional<std::uint16_t> chord_key_code(std::string_view code) {
  static const CodeTable table = build_code_table();
  for (const auto& [name, vk] : table)
    if (name == code) return vk;
  return std::nullopt;
}

bool chord_matches(const settings::HotkeyChord& chord, std::uint16_t key, bool alt, bool ctrl, bool shift) {
  if (chord.alt != alt || chord.ctrl != ctrl || chord.shift != shift) return false;
  const auto code = chord_key_code(chord.code);
  return code && *code == key;
}

}  // namespace orvex::replay::hotkey
