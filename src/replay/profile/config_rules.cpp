/*
 * Checks a profile and derives frame rate, ring window and video differences from settings.
 * Validation stops at the first failing rule and returns it as an error, while the window
 * functions never fail and pull their input into range instead. The result of clip_slot_floor
 * serves as the floor that ring_window_secs takes.
 */
#include "replay/profile/config_rules.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "settings/text.hpp"

namespace orvex::replay {

std::expected<void, ReplayError> validate_replay_config(const settings::ReplayConfig& config) {
  // Both ends are allowed: 5 and 50 pass, 4 and 51 fail, and the rejected number goes into the
  // error.
  if (config.bitrate_mbps < 5 || config.bitrate_mbps > 50)
    return std::unexpected(ReplayError::with_number(ReplayErrorKind::InvalidBitrate, config.bitrate_mbps));
  if (config.buffer_duration_secs < 30 || config.buffer_duration_secs > 180)
    return std::unexpected(
        ReplayError::with_number(ReplayErrorKind::InvalidBufferDuration, config.buffer_duration_secs));
  if (const auto* window = std::get_if<settings::WindowByTitle>(&config.target);
      window && settings::is_blank(window->title))
    return std::unexpected(ReplayError::with_text(ReplayErrorKind::TargetNotFound, "Window title cannot be empty"));
  // A folder without a root would be taken from the program's working directory, where the
  // library never looks. A blank one stands for the default folder.
  if (const auto& folder = config.output_directory;
      folder && !settings::is_blank(*folder) && !std::filesystem::path(*folder).is_absolute())
    return std::unexpected(ReplayError::with_text(ReplayErrorKind::RelativeOutputDirectory, *folder));
  return {};
}

std::uint32_t frames_per_second(settings::FrameratePreset preset) {
  switch (preset) {
    case settings::FrameratePreset::Fps30: return 30;
    case settings::FrameratePreset::Fps60: return 60;
    case settings::FrameratePreset::Fps120: return 120;
  }
  // Reached only by a value outside the enum.
  return 60;
}

bool capture_target_equals(const settings::CaptureTarget& a, const settings::CaptureTarget& b) { return a == b; }

std::uint64_t clip_slot_floor(const settings::HotkeySettings& settings) {
  if (settings.clip_bindings.empty()) return 60;
  std::uint64_t longest = 0;
  for (const auto& slot : settings.clip_bindings) longest = std::max(longest, slot.duration_secs);
  // Slots of 20 s and 45 s give 45; a lone 10 s slot gives 30, and a 300 s slot gives 180.
  return std::clamp<std::uint64_t>(longest, 30, 180);
}

std::uint64_t ring_window_secs(std::uint64_t buffer_duration_secs, std::uint64_t floor) {
  // The cap comes last, so it wins over the floor: buffer 60 with floor 90 gives 90, with floor
  // 200 gives 180.
  return std::min<std::uint64_t>(std::max(buffer_duration_secs, floor), 180);
}

namespace {

using settings::ReplayConfig;
// Comparison and copy both walk this tuple, so a field added here is covered by both.
constexpr auto kVideoFields = std::tuple{&ReplayConfig::resolution, &ReplayConfig::framerate,
                                         &ReplayConfig::bitrate_mbps, &ReplayConfig::preferred_encoder};

}  // namespace

bool video_settings_differ(const ReplayConfig& a, const ReplayConfig& b) {
  // Stops at the first field that differs.
  return std::apply([&](auto... field) { return ((a.*field != b.*field) || ...); }, kVideoFields);
}

void copy_video_settings(ReplayConfig& to, const ReplayConfig& from) {
  std::apply([&](auto... field) { ((to.*field = from.*field), ...); }, kVideoFields);
}

}  // namespace orvex::replay
