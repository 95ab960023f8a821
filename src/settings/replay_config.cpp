/*
 * Describes the capture profile, its audio part and its three preset enumerations to the templates
 * in settings/record.hpp, then exposes them through plain functions, so callers need only the
 * light header. Reading a profile reaches the audio record and the enumerations through
 * JsonReader, field by field. The last function turns a profile into the folder for its clips.
 */
#include "settings/replay_config.hpp"

#include <cstdlib>

#include "settings/record.hpp"
#include "settings/text.hpp"

namespace orvex::settings {

template <>
struct EnumNames<ResolutionPreset> {
  static constexpr std::string_view name = "ResolutionPreset";
  // A new preset needs a row here: without one its name fails to read and enum_name answers an
  // empty text for it. Keep the count equal to the rows, since a spare slot would pair an empty
  // name with Native.
  static constexpr std::array<std::pair<std::string_view, ResolutionPreset>, 5> variants{{
      {"Native", ResolutionPreset::Native},
      {"P720", ResolutionPreset::P720},
      {"P1080", ResolutionPreset::P1080},
      {"P1440", ResolutionPreset::P1440},
      {"P4K", ResolutionPreset::P4K},
  }};
};

template <>
struct EnumNames<FrameratePreset> {
  static constexpr std::string_view name = "FrameratePreset";
  static constexpr std::array<std::pair<std::string_view, FrameratePreset>, 3> variants{{
      {"Fps30", FrameratePreset::Fps30},
      {"Fps60", FrameratePreset::Fps60},
      {"Fps120", FrameratePreset::Fps120},
  }};
};

template <>
struct EnumNames<EncoderPreference> {
  static constexpr std::string_view name = "EncoderPreference";
  static constexpr std::array<std::pair<std::string_view, EncoderPreference>, 3> variants{{
      {"AutoHardware", EncoderPreference::AutoHardware},
      {"NvidiaNvenc", EncoderPreference::NvidiaNvenc},
      {"AmdAmf", EncoderPreference::AmdAmf},
  }};
};

template <>
struct RecordFields<AudioCaptureConfig> {
  using R = AudioCaptureConfig;
  static constexpr std::string_view name = "AudioCaptureConfig";
  // The std::optional members are defaulted too, not optional, so an array may stop anywhere:
  // [false] turns desktop_enabled off and keeps the other twelve defaults.
  static constexpr auto fields = std::tuple{
      defaulted_field("desktop_enabled", &R::desktop_enabled),
      defaulted_field("desktop_device_id", &R::desktop_device_id),
      defaulted_field("desktop_volume", &R::desktop_volume),
      defaulted_field("mic_enabled", &R::mic_enabled),
      defaulted_field("mic_device_id", &R::mic_device_id),
      defaulted_field("mic_volume", &R::mic_volume),
      defaulted_field("discord_enabled", &R::discord_enabled),
      defaulted_field("discord_process", &R::discord_process),
      defaulted_field("discord_volume", &R::discord_volume),
      defaulted_field("game_enabled", &R::game_enabled),
      defaulted_field("game_process", &R::game_process),
      defaulted_field("game_volume", &R::game_volume),
      defaulted_field("bitrate_kbps", &R::bitrate_kbps),
  };
};

template <>
struct RecordFields<ReplayConfig> {
  using R = ReplayConfig;
  static constexpr std::string_view name = "ReplayConfig";
  // In array form output_directory must be present, null for none, while audio may be left off:
  // seven elements can read, six fail with "invalid length 6, expected struct ReplayConfig with 8
  // elements".
  static constexpr auto fields = std::tuple{
      required_field("resolution", &R::resolution),
      required_field("framerate", &R::framerate),
      required_field("bitrate_mbps", &R::bitrate_mbps),
      required_field("buffer_duration_secs", &R::buffer_duration_secs),
      required_field("preferred_encoder", &R::preferred_encoder),
      required_field("target", &R::target),
      optional_field("output_directory", &R::output_directory),
      defaulted_field("audio", &R::audio),
  };
};

std::expected<ReplayConfig, std::string> read_replay_config(const nlohmann::json& value) {
  return read_record<ReplayConfig>(value);
}

// For the target field, overload resolution picks the non-template to_json_value declared for
// CaptureTarget over the template in record.hpp.
nlohmann::ordered_json replay_config_json(const ReplayConfig& config) { return write_record(config); }

std::expected<AudioCaptureConfig, std::string> read_audio_capture_config(const nlohmann::json& value) {
  return read_record<AudioCaptureConfig>(value);
}

std::filesystem::path resolve_output_directory(const ReplayConfig& config) {
  // A blank folder would put clips beside the process's working directory, where the
  // library never looks: it counts as no folder.
  if (config.output_directory && !is_blank(*config.output_directory)) return *config.output_directory;
  // getenv answers null for an unset variable, and a path must not be built from null.
  const char* profile = std::getenv("USERPROFILE");
  return std::filesystem::path(profile != nullptr ? profile : ".") / "Videos" / "RirovadUrezovo";
}

}  // namespace orvex::settings
