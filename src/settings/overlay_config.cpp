/*
 * Describes the overlay settings to the templates in settings/record.hpp: one table of corner
 * names, one of keys. Reading and writing both walk these rows, so a name changed here changes in
 * both directions.
 */
#include "settings/overlay_config.hpp"

#include "settings/record.hpp"

namespace orvex::settings {

template <>
struct EnumNames<OverlayCorner> {
  static constexpr std::string_view name = "OverlayCorner";
  static constexpr std::array<std::pair<std::string_view, OverlayCorner>, 3> variants{{
      {"TopRight", OverlayCorner::TopRight},
      {"TopLeft", OverlayCorner::TopLeft},
      {"BottomRight", OverlayCorner::BottomRight},
  }};
};

template <>
struct RecordFields<OverlayConfig> {
  using R = OverlayConfig;
  static constexpr std::string_view name = "OverlayConfig";
  // Array input is read by position, as in [true, false, "TopLeft", 6], so reordering these rows
  // changes its meaning as well as the written key order.
  static constexpr auto fields = std::tuple{
      required_field("enabled", &R::enabled),
      required_field("auto_arm_buffer", &R::auto_arm_buffer),
      required_field("corner", &R::corner),
      required_field("toast_duration_secs", &R::toast_duration_secs),
  };
};

std::expected<OverlayConfig, std::string> read_overlay_config(const nlohmann::json& value) {
  return read_record<OverlayConfig>(value);
}

std::string write_overlay_config(const OverlayConfig& config) { return compact_text(write_record(config)); }

nlohmann::ordered_json overlay_config_json(const OverlayConfig& config) { return write_record(config); }

}  // namespace orvex::settings
