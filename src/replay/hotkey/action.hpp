#pragma once
// What a matched hotkey asks of the engine; sent by the hotkey listener, carried out by
// the hotkey action task.
#include <cstdint>
#include <variant>

namespace orvex::replay::hotkey {

// Save a clip of the last `duration_secs` seconds.
struct SaveReplay {
  std::uint64_t duration_secs = 0;
  bool operator==(const SaveReplay&) const = default;
};
// Start or stop direct recording.
struct ToggleRecording {
  bool operator==(const ToggleRecording&) const = default;
};
// Show or hide the overlay.
struct ToggleOverlay {
  bool operator==(const ToggleOverlay&) const = default;
};

using HotkeyAction = std::variant<SaveReplay, ToggleRecording, ToggleOverlay>;

}  // namespace orvex::replay::hotkey
