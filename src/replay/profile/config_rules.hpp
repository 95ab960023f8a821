#pragma once
// The rules of a profile, for the capture, the encoder and the engine alike: its validation,
// the frame rate of its preset, the comparison of capture targets and of video settings, and
// the ring window. Pure functions; any thread.
#include <cstdint>
#include <expected>

#include "replay/replay_error.hpp"
#include "settings/hotkeys.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay {

// Bit rate 5..50 Mbps, buffer 30..180 s, a window title that is not blank, a clips folder
// that is absent, blank or a full path; the first failing check decides.
std::expected<void, ReplayError> validate_replay_config(const settings::ReplayConfig& config);
inline bool is_valid_replay_config(const settings::ReplayConfig& config) {
  return validate_replay_config(config).has_value();
}

// Frames per second of a preset.
std::uint32_t frames_per_second(settings::FrameratePreset preset);

// Same kind, and for a monitor the same index, for a window the same title byte for byte.
bool capture_target_equals(const settings::CaptureTarget& a, const settings::CaptureTarget& b);

// A deep copy (the texts included).
inline settings::ReplayConfig clone_replay_config(const settings::ReplayConfig& config) { return config; }

// The clip-slot floor of the ring window: the longest slot within 30..180 s, 60 s without slots.
std::uint64_t clip_slot_floor(const settings::HotkeySettings& settings);

// The ring's window in seconds: the buffer length raised to the floor, at most 180.
std::uint64_t ring_window_secs(std::uint64_t buffer_duration_secs, std::uint64_t floor);

// A run that records keeps this window whatever settings reach it meanwhile.
inline constexpr std::uint64_t kRecordingWindowSecs = 180;

// The window of a running session: the recording window while it records, else as above.
inline std::uint64_t session_window_secs(std::uint64_t buffer_duration_secs, std::uint64_t floor, bool recording) {
  return recording ? kRecordingWindowSecs : ring_window_secs(buffer_duration_secs, floor);
}

// The video settings, the ones a change of which needs the encoder: resolution, frame rate,
// bit rate and encoder. Whether two profiles differ in them, and `to` given those of `from`
// (its other settings kept). Both go over one list of the fields.
bool video_settings_differ(const settings::ReplayConfig& a, const settings::ReplayConfig& b);
void copy_video_settings(settings::ReplayConfig& to, const settings::ReplayConfig& from);

}  // namespace orvex::replay
