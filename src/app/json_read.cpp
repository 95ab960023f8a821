/*
 * Turns JSON values from the pages into the wording of type errors, and reads byte arrays by
 * applying the single-byte reader to the elements in turn.
 */
#include "app/json_read.hpp"

namespace orvex::app {

std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump keeps the JSON quotes and escapes, so the text true reads as string "true" and cannot
    // be mistaken for the boolean.
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

std::expected<std::vector<std::uint8_t>, std::string> JsonReader<std::vector<std::uint8_t>>::read(
    const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The first bad element ends the read and no partial result is returned: in [1, 256] the 256
    // is refused as outside u8. An empty array gives an empty vector.
    auto byte = JsonReader<std::uint8_t>::read(item);
    if (!byte) return std::unexpected(byte.error());
    out.push_back(*byte);
  }
  return out;
}

}  // namespace orvex::app
