#pragma once
// The capture-and-encode profile the pages push (`ReplayConfig`) with its parts, their
// readers and writer, and the clips folder a profile resolves to. The back end never writes these
// records back to the pages; the writer keeps a profile between runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "settings/json_reader_fwd.hpp"

namespace orvex::settings {

enum class ResolutionPreset { Native, P720, P1080, P1440, P4K };
// The largest picture the recorder encodes: the 4K preset's, and the bound of `Native`.
inline constexpr std::uint32_t kMaxEncodeWidth = 3840;
inline constexpr std::uint32_t kMaxEncodeHeight = 2160;
enum class FrameratePreset { Fps30, Fps60, Fps120 };
enum class EncoderPreference { AutoHardware, NvidiaNvenc, AmdAmf };

// What to capture: JSON {"type": <variant>, "value": <content>}.
struct PrimaryMonitor {
  bool operator==(const PrimaryMonitor&) const = default;
};
struct MonitorByIndex {
  std::uint64_t index = 0;
  bool operator==(const MonitorByIndex&) const = default;
};
struct WindowByTitle {
  std::string title;
  bool operator==(const WindowByTitle&) const = default;
};
struct ActiveGame {
  bool operator==(const ActiveGame&) const = default;
};
using CaptureTarget = std::variant<PrimaryMonitor, MonitorByIndex, WindowByTitle, ActiveGame>;

// The thirteen audio settings; every field has its default.
struct AudioCaptureConfig {
  bool desktop_enabled = true;
  std::optional<std::string> desktop_device_id;
  float desktop_volume = 1.0f;
  bool mic_enabled = true;
  std::optional<std::string> mic_device_id;
  float mic_volume = 1.0f;
  bool discord_enabled = false;
  std::optional<std::string> discord_process;
  float discord_volume = 1.0f;
  bool game_enabled = false;
  std::optional<std::string> game_process;
  float game_volume = 1.0f;
  std::uint32_t bitrate_kbps = 192;

  bool operator==(const AudioCaptureConfig&) const = default;
};

// One capture-and-encode profile. The member defaults are the engine's built-in profile;
// the reader requires the first six fields.
struct ReplayConfig {
  ResolutionPreset resolution = ResolutionPreset::P1080;
  FrameratePreset framerate = FrameratePreset::Fps60;
  std::uint32_t bitrate_mbps = 20;
  std::uint64_t buffer_duration_secs = 60;
  EncoderPreference preferred_encoder = EncoderPreference::AutoHardware;
  CaptureTarget target = PrimaryMonitor{};
  std::optional<std::string> output_directory;
  AudioCaptureConfig audio;

  bool operator==(const ReplayConfig&) const = default;
};

std::expected<ReplayConfig, std::string> read_replay_config(const nlohmann::json& value);
std::expected<CaptureTarget, std::string> read_capture_target(const nlohmann::json& value);
// The forms the readers take back: a profile with every field, a target tagged by "type"
// with its content under "value" (none for the two without content).
nlohmann::ordered_json replay_config_json(const ReplayConfig& config);
nlohmann::ordered_json to_json_value(const CaptureTarget& target);
std::expected<AudioCaptureConfig, std::string> read_audio_capture_config(const nlohmann::json& value);

template <>
struct JsonReader<ReplayConfig> {
  static std::expected<ReplayConfig, std::string> read(const nlohmann::json& v) { return read_replay_config(v); }
};
template <>
struct JsonReader<CaptureTarget> {
  static std::expected<CaptureTarget, std::string> read(const nlohmann::json& v) { return read_capture_target(v); }
};
template <>
struct JsonReader<AudioCaptureConfig> {
  static std::expected<AudioCaptureConfig, std::string> read(const nlohmann::json& v) {
    return read_audio_capture_config(v);
  }
};

// Copies are deep (every text is owned); these name the copy and the comparison where
// the engine hands audio settings on.
inline AudioCaptureConfig clone_audio_capture_config(const AudioCaptureConfig& config) { return config; }
inline bool audio_capture_config_equals(const AudioCaptureConfig& a, const AudioCaptureConfig& b) { return a == b; }

// The profile's clips folder: its `output_directory`, unless that is absent, empty or
// only blanks; else "Videos/RirovadUrezovo" under USERPROFILE (or "." when unset).
// Creates nothing.
std::filesystem::path resolve_output_directory(const ReplayConfig& config);

}  // namespace orvex::settings
