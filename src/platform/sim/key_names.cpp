#include "platform/sim/key_names.hpp"

#include <charconv>
#include <string>

namespace orvex::platform::sim {

namespace {

struct Named {
  std::string_view name;
  std::uint16_t vk;
};

constexpr Named kNamed[] = {
    {"Alt", 0xA4},          {"AltLeft", 0xA4},       {"LAlt", 0xA4},         {"AltGr", 0xA5},
    {"AltRight", 0xA5},     {"RAlt", 0xA5},          {"Ctrl", 0xA2},         {"Control", 0xA2},
    {"ControlLeft", 0xA2},  {"LCtrl", 0xA2},         {"ControlRight", 0xA3}, {"RCtrl", 0xA3},
    {"Shift", 0xA0},        {"ShiftLeft", 0xA0},     {"LShift", 0xA0},       {"ShiftRight", 0xA1},
    {"RShift", 0xA1},       {"MetaLeft", 0x5B},      {"MetaRight", 0x5C},    {"Space", 0x20},
    {"Minus", 0xBD},        {"Equal", 0xBB},         {"Quote", 0xDE},        {"Comma", 0xBC},
    {"Slash", 0xBF},        {"Period", 0xBE},        {"Insert", 0x2D},       {"Home", 0x24},
    {"End", 0x23},          {"PageUp", 0x21},        {"PageDown", 0x22},     {"Backquote", 0xC0},
    {"Backslash", 0xDC},    {"Semicolon", 0xBA},     {"BracketLeft", 0xDB},  {"BracketRight", 0xDD},
    {"Escape", 0x1B},       {"Tab", 0x09},           {"Enter", 0x0D},        {"Backspace", 0x08},
    {"Delete", 0x2E},       {"ArrowLeft", 0x25},     {"ArrowUp", 0x26},      {"ArrowRight", 0x27},
    {"ArrowDown", 0x28},    {"CapsLock", 0x14},      {"PrintScreen", 0x2C},  {"Pause", 0x13},
    {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},   {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E},
    {"NumpadDivide", 0x6F},
};

std::optional<std::uint16_t> number(std::string_view text, int base) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 0xFE) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "F1".."F24", "KeyA"/"A", "Digit0"/"0", "Numpad0".
std::optional<std::uint16_t> patterned(std::string_view name) {
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (name.size() > prefix.size() && name.starts_with(prefix)) return name.substr(prefix.size());
    return std::nullopt;
  };
  auto letter = [](std::string_view s) -> std::optional<std::uint16_t> {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') return static_cast<std::uint16_t>(s[0]);
    return std::nullopt;
  };
  auto digit = [](std::string_view s, std::uint16_t base) -> std::optional<std::uint16_t> {
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '9') return static_cast<std::uint16_t>(base + (s[0] - '0'));
    return std::nullopt;
  };
  if (auto rest = after("F")) {
    auto n = number(*rest, 10);
    if (n && *n >= 1 && *n <= 24) return static_cast<std::uint16_t>(0x6F + *n);
  }
  if (auto rest = after("Key")) return letter(*rest);
  if (auto rest = after("Digit")) return digit(*rest, 0x30);
  if (auto rest = after("Numpad")) return digit(*rest, 0x60);
  if (auto l = letter(name)) return l;
  return digit(name, 0x30);
}

}  // namespace

std::optional<std::uint16_t> virtual_key_from_name(std::string_view name) {
  for (const auto& n : kNamed)
    if (n.name == name) return n.vk;
  if (auto vk = patterned(name)) return vk;
  if (name.starts_with("0x") || name.starts_with("0X")) return number(name.substr(2), 16);
  return number(name, 10);
}

}  // namespace orvex::platform::sim
