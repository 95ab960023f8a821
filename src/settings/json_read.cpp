/*
 * Words the errors for JSON of the wrong type, naming what was found, with its value for scalars,
 * and what was expected.
 */
#include "settings/json_read.hpp"

namespace orvex::settings {
namespace {

// The replace handler substitutes invalid UTF-8; the library's default handler would throw while
// an error message is being built.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
    // The dumped text brings its own quotes and escapes, hence no backticks.
    case nlohmann::json::value_t::string: return fmt::format("string {}", dump(v));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "bytes";
    default: return "value";
  }
}

// For true and "variant identifier" this gives: invalid type: boolean `true`, expected variant
// identifier.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

}  // namespace orvex::settings
