/*
 * Resolves a chord's key name through the platform's key table and compares it, together with the
 * modifiers, to a pressed key.
 */
#include "replay/hotkey/chord.hpp"

namespace orvex::replay::hotkey {

std::optional<std::uint16_t> chord_key_code(std::string_view code) {
  const auto* key = platform::find_virtual_key(code);
  // A key the table knows but does not mark for chords counts as unknown.
  if (key == nullptr || !key->chord_key) return std::nullopt;
  return key->vk;
}

bool chord_matches(const settings::HotkeyChord& chord, std::uint16_t key, bool alt, bool ctrl, bool shift) {
  if (chord.alt != alt || chord.ctrl != ctrl || chord.shift != shift) return false;
  const auto code = chord_key_code(chord.code);
  return code && *code == key;
}

}  // namespace orvex::replay::hotkey
