#pragma once
// The overlay settings the pages push: on or off, whether a detected game arms the
// replay buffer, the corner and how long a toast stays.
#include <cstdint>
#include <expected>
#include <string>

#include "settings/json_reader_fwd.hpp"

namespace orvex::settings {

// Three corners; there is no bottom-left.
enum class OverlayCorner { TopRight, TopLeft, BottomRight };

// The member defaults are the overlay's own until the pages push theirs; the reader
// requires all four fields.
struct OverlayConfig {
  bool enabled = true;
  bool auto_arm_buffer = true;
  OverlayCorner corner = OverlayCorner::TopRight;
  std::uint64_t toast_duration_secs = 6;

  bool operator==(const OverlayConfig&) const = default;
};

std::expected<OverlayConfig, std::string> read_overlay_config(const nlohmann::json& value);

template <>
struct JsonReader<OverlayConfig> {
  static std::expected<OverlayConfig, std::string> read(const nlohmann::json& v) { return read_overlay_config(v); }
};

// Compact JSON text, keys in declaration order, the corner by name.
std::string write_overlay_config(const OverlayConfig& config);
nlohmann::ordered_json overlay_config_json(const OverlayConfig& config);

}  // namespace orvex::settings
