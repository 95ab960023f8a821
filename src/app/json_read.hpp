#pragma once
// Reading command arguments out of the pages' JSON: one reader per type, with the
// error texts the pages see inside "invalid args" answers.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvex::app {

// "string \"true\"", "integer `5`", "null"... as a reader's message names a value.
std::string describe_json(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// JsonReader<T>::read(value) -> std::expected<T, std::string>. Records add their own
// specialisations beside their types.
template <class T>
struct JsonReader;

template <>
struct JsonReader<bool> {
  static std::expected<bool, std::string> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct JsonReader<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct JsonReader<double> {
  static std::expected<double, std::string> read(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// Whole numbers: integers in range; no fractions, no texts.
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct JsonReader<T> {
  static std::expected<T, std::string> read(const nlohmann::json& v) {
    const std::string want = fmt::format("{}{}", std::is_signed_v<T> ? "i" : "u", sizeof(T) * 8);
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, want));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, want));
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, want));
  }
};

template <>
struct JsonReader<std::vector<std::uint8_t>> {
  static std::expected<std::vector<std::uint8_t>, std::string> read(const nlohmann::json& v);
};

}  // namespace orvex::app
