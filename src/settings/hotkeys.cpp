/*
 * Converts hotkey chords, clip slots and the whole settings to and from JSON through a field table
 * per struct, and supplies the defaults and the limits. Reading doesn't apply the limits: a caller
 * that needs them passes the result through normalize_hotkey_settings.
 */
#include "settings/hotkeys.hpp"

#include <algorithm>

#include "settings/record.hpp"

namespace orvex::settings {

template <>
struct RecordFields<HotkeyChord> {
  using R = HotkeyChord;
  static constexpr std::string_view name = "HotkeyChord";
  static constexpr auto fields = std::tuple{
      required_field("alt", &R::alt),
      required_field("ctrl", &R::ctrl),
      required_field("shift", &R::shift),
      required_field("code", &R::code),
  };
};

// The length is read as it stands, so 5 or 500 seconds gets past this table and is clamped only by
// the normalising step.
template <>
struct RecordFields<ClipHotkeySlot> {
  using R = ClipHotkeySlot;
  static constexpr std::string_view name = "ClipHotkeySlot";
  static constexpr auto fields = std::tuple{
      required_field("chord", &R::chord),
      required_field("duration_secs", &R::duration_secs),
  };
};

template <>
struct RecordFields<HotkeySettings> {
  using R = HotkeySettings;
  static constexpr std::string_view name = "HotkeySettings";
  static constexpr auto fields = std::tuple{
      required_field("clip_bindings", &R::clip_bindings),
      required_field("toggle_recording", &R::toggle_recording),
      required_field("toggle_overlay", &R::toggle_overlay),
  };
};

std::expected<HotkeyChord, std::string> read_hotkey_chord(const nlohmann::json& value) {
  return read_record<HotkeyChord>(value);
}

std::expected<ClipHotkeySlot, std::string> read_clip_hotkey_slot(const nlohmann::json& value) {
  return read_record<ClipHotkeySlot>(value);
}

std::expected<HotkeySettings, std::string> read_hotkey_settings(const nlohmann::json& value) {
  return read_record<HotkeySettings>(value);
}

std::string write_hotkey_chord(const HotkeyChord& chord) { return compact_text(write_record(chord)); }

std::string write_clip_hotkey_slot(const ClipHotkeySlot& slot) { return compact_text(write_record(slot)); }

std::string write_hotkey_settings(const HotkeySettings& settings) { return compact_text(write_record(settings)); }

nlohmann::ordered_json hotkey_settings_json(const HotkeySettings& settings) { return write_record(settings); }

namespace {

// Modifiers not named in the initialiser keep their default of false, so each helper yields a
// chord with exactly one modifier.
HotkeyChord alt(std::string code) { return HotkeyChord{.alt = true, .code = std::move(code)}; }
HotkeyChord shift(std::string code) { return HotkeyChord{.shift = true, .code = std::move(code)}; }

}  // namespace

HotkeySettings default_hotkey_settings() {
  return HotkeySettings{
      .clip_bindings = {{alt("F10"), 30}, {shift("KeyM"), 120}},
      .toggle_recording = alt("F9"),
      .toggle_overlay = shift("Backquote"),
  };
}

// Works on its own copy and returns it. Lengths of 5, 60, 300 and 90 seconds come out as 10, 60
// and 180, the fourth slot being dropped. Normalising a second time changes nothing.
HotkeySettings normalize_hotkey_settings(HotkeySettings settings) {
  auto& slots = settings.clip_bindings;
  // The size test matters: resize(3) on a shorter list would add slots with an empty key code,
  // which the clamp would then turn into 10-second ones.
  if (slots.size() > 3) slots.resize(3);
  for (auto& slot : slots) slot.duration_secs = std::clamp<std::uint64_t>(slot.duration_secs, 10, 180);
  // Same chord and length as the first default slot; 30 already lies within the limits, so it can
  // be added after the clamp.
  if (slots.empty()) slots.push_back({alt("F10"), 30});
  return settings;
}

}  // namespace orvex::settings
