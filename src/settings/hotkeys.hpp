#pragma once
// The hotkey settings: up to three clip slots, the recording toggle and the overlay
// toggle, each a chord of modifiers and a key named in the web platform's
// KeyboardEvent.code vocabulary ("F10", "KeyM", "Backquote").
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "settings/json_reader_fwd.hpp"

namespace orvex::settings {

struct HotkeyChord {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  std::string code;

  bool operator==(const HotkeyChord&) const = default;
};

struct ClipHotkeySlot {
  HotkeyChord chord;
  std::uint64_t duration_secs = 0;

  bool operator==(const ClipHotkeySlot&) const = default;
};

struct HotkeySettings {
  std::vector<ClipHotkeySlot> clip_bindings;
  HotkeyChord toggle_recording;
  HotkeyChord toggle_overlay;

  bool operator==(const HotkeySettings&) const = default;
};

std::expected<HotkeyChord, std::string> read_hotkey_chord(const nlohmann::json& value);
std::expected<ClipHotkeySlot, std::string> read_clip_hotkey_slot(const nlohmann::json& value);
std::expected<HotkeySettings, std::string> read_hotkey_settings(const nlohmann::json& value);

template <>
struct JsonReader<HotkeyChord> {
  static std::expected<HotkeyChord, std::string> read(const nlohmann::json& v) { return read_hotkey_chord(v); }
};
template <>
struct JsonReader<ClipHotkeySlot> {
  static std::expected<ClipHotkeySlot, std::string> read(const nlohmann::json& v) { return read_clip_hotkey_slot(v); }
};
template <>
struct JsonReader<HotkeySettings> {
  static std::expected<HotkeySettings, std::string> read(const nlohmann::json& v) { return read_hotkey_settings(v); }
};

// Compact JSON text, keys in declaration order.
std::string write_hotkey_chord(const HotkeyChord& chord);
std::string write_clip_hotkey_slot(const ClipHotkeySlot& slot);
std::string write_hotkey_settings(const HotkeySettings& settings);
// The same as a JSON value, for answers and for records that embed it.
nlohmann::ordered_json hotkey_settings_json(const HotkeySettings& settings);

// Alt+F10 for 30 s and Shift+M for 120 s; Alt+F9 toggles recording, Shift+` the overlay.
HotkeySettings default_hotkey_settings();

// What the engine stores: at most the first three slots, each length clamped to 10..180 s;
// no slot at all becomes one Alt+F10 slot of 30 s. Chords stay as they are.
HotkeySettings normalize_hotkey_settings(HotkeySettings settings);

}  // namespace orvex::settings
