#pragma once
// Reading values out of the pages' JSON: one reader per type, with the error texts the
// pages see inside "invalid args" answers. Records add their own specialisations beside
// their types.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/json_reader_fwd.hpp"

namespace orvex::settings {

// "string \"true\"", "integer `5`", "null"... as a reader's message names a value.
std::string describe_json(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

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

// Any number, integer or not, to the nearest 32-bit float; no range check.
template <>
struct JsonReader<float> {
  static std::expected<float, std::string> read(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
  }
};

// Whole numbers: integers in range; no fractions or exponents, no texts.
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

// An optional value: null is none, anything else must read as the value.
template <class T>
struct JsonReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto value = JsonReader<T>::read(v);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};

// A list: an array whose elements all read; the first bad element fails the list. (Bytes
// are no list: they come as a form's part, taken by the command table.)
template <class T>
struct JsonReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto element = JsonReader<T>::read(item);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

}  // namespace orvex::settings
