// Key names of the control socket: the table of virtual keys, and the shorthands a
// developer types. Pure functions; any thread.
#include "platform/sim/key_names.hpp"

#include <charconv>
#include <string>

#include "platform/virtual_keys.hpp"

namespace orvex::platform::sim {

namespace {

std::optional<std::uint16_t> number(std::string_view text, int base) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 0xFE) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> named(std::string_view name) {
  const auto* key = find_virtual_key(name);
  return key != nullptr ? std::optional(key->vk) : std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> virtual_key_from_name(std::string_view name) {
  if (auto vk = named(name)) return vk;
  const bool letter = name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z';
  const bool digit = name.size() == 1 && name[0] >= '0' && name[0] <= '9';
  if (letter) return named("Key" + std::string(name));
  if (digit) return named("Digit" + std::string(name));
  if (name.starts_with("0x") || name.starts_with("0X")) return number(name.substr(2), 16);
  return number(name, 10);
}

}  // namespace orvex::platform::sim
