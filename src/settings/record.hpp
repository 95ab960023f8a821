#pragma once
// The one reader and writer of every settings record. A record describes its fields once
// (RecordFields<R>: its name and, in declaration order, each field's key, member and
// presence); enumerations list their variant names (EnumNames<E>).
//
// Reading, from an object: keys in any order, unknown keys ignored; the keys are examined
// in ascending byte order (nlohmann's objects keep them sorted), so the first bad value in
// that order is the error; then the first required field that is absent, in declaration
// order. From an array: the field values in declaration order; a short array fails unless
// every field left off has a default; a long one fails. Anything else fails.
// Writing: an object with every field, in declaration order.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/json_read.hpp"

namespace orvex::settings {

enum class Presence {
  Required,   // an absent key fails the read
  Defaulted,  // absent, or left off the end of the array form: the record's default value
  Optional,   // an absent key is none; the array form must still hold it (null for none)
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
};

template <class R, class T>
constexpr Field<R, T> required_field(std::string_view key, T R::*member) {
  return {key, member, Presence::Required};
}
template <class R, class T>
constexpr Field<R, T> defaulted_field(std::string_view key, T R::*member) {
  return {key, member, Presence::Defaulted};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> optional_field(std::string_view key, std::optional<T> R::*member) {
  return {key, member, Presence::Optional};
}

// Specialised per record: static constexpr std::string_view name; static constexpr auto fields.
template <class R>
struct RecordFields;

// Specialised per enumeration: static constexpr std::string_view name; static constexpr
// std::array<std::pair<std::string_view, E>, N> variants.
template <class E>
struct EnumNames;

template <class R>
concept Record = requires { RecordFields<R>::fields; };

template <class E>
concept NamedEnum = requires { EnumNames<E>::variants; };

namespace detail {

template <class R, class Fn>
void for_each_field(Fn&& fn) {
  std::size_t index = 0;
  std::apply([&](const auto&... field) { (fn(field, index++), ...); }, RecordFields<R>::fields);
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(RecordFields<R>::fields)>>;
}

template <class T>
std::optional<std::string> read_into(T& slot, const nlohmann::json& value) {
  auto read = JsonReader<T>::read(value);
  if (!read) return std::move(read.error());
  slot = std::move(*read);
  return std::nullopt;
}

template <class R>
std::expected<R, std::string> read_object(const nlohmann::json& object) {
  R out{};
  std::array<bool, field_count<R>()> seen{};
  std::optional<std::string> error;
  for (const auto& [key, value] : object.items()) {
    for_each_field<R>([&](const auto& field, std::size_t i) {
      if (error || key != field.key) return;
      seen[i] = true;
      error = read_into(out.*(field.member), value);
    });
    if (error) return std::unexpected(std::move(*error));
  }
  for_each_field<R>([&](const auto& field, std::size_t i) {
    if (!error && !seen[i] && field.presence == Presence::Required)
      error = fmt::format("missing field `{}`", field.key);
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

template <class R>
std::expected<R, std::string> read_array(const nlohmann::json& array) {
  constexpr std::size_t count = field_count<R>();
  R out{};
  std::optional<std::string> error;
  for_each_field<R>([&](const auto& field, std::size_t i) {
    if (error) return;
    if (i < array.size()) {
      error = read_into(out.*(field.member), array[i]);
    } else if (field.presence != Presence::Defaulted) {
      error = fmt::format("invalid length {}, expected struct {} with {} elements", array.size(),
                          RecordFields<R>::name, count);
    }
  });
  if (!error && array.size() > count)
    error = fmt::format("invalid length {}, expected fewer elements in array", array.size());
  if (error) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace detail

template <Record R>
std::expected<R, std::string> read_record(const nlohmann::json& value) {
  if (value.is_object()) return detail::read_object<R>(value);
  if (value.is_array()) return detail::read_array<R>(value);
  return std::unexpected(invalid_type(value, fmt::format("struct {}", RecordFields<R>::name)));
}

template <Record R>
struct JsonReader<R> {
  static std::expected<R, std::string> read(const nlohmann::json& value) { return read_record<R>(value); }
};

// An enumeration: the variant's name as a string, or an object holding that name as its
// only key with null as its value. Names are case-sensitive.
template <NamedEnum E>
struct JsonReader<E> {
  static std::expected<E, std::string> read(const nlohmann::json& value) {
    if (value.is_string()) return by_name(value.get_ref<const std::string&>());
    if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("enum {}", EnumNames<E>::name)));
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto only = value.begin();
    const std::string& name = only.key();
    const nlohmann::json& content = only.value();
    auto variant = by_name(name);
    if (variant && !content.is_null())
      return std::unexpected(invalid_type(content, fmt::format("unit variant {}::{}", EnumNames<E>::name, name)));
    return variant;
  }

 private:
  static std::expected<E, std::string> by_name(const std::string& name) {
    std::string allowed;
    for (const auto& [known, variant] : EnumNames<E>::variants) {
      if (known == name) return variant;
      allowed += fmt::format("{}`{}`", allowed.empty() ? "" : ", ", known);
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, allowed));
  }
};

template <NamedEnum E>
std::string_view enum_name(E value) {
  for (const auto& [name, variant] : EnumNames<E>::variants)
    if (variant == value) return name;
  return {};
}

// Writing: records as ordered objects, enumerations by name, none as null.
template <class T>
nlohmann::ordered_json to_json_value(const T& value);
template <class T>
nlohmann::ordered_json to_json_value(const std::optional<T>& value);
template <class T>
nlohmann::ordered_json to_json_value(const std::vector<T>& values);

template <Record R>
nlohmann::ordered_json write_record(const R& record) {
  auto out = nlohmann::ordered_json::object();
  detail::for_each_field<R>([&](const auto& field, std::size_t) { out[std::string(field.key)] = to_json_value(record.*(field.member)); });
  return out;
}

template <class T>
nlohmann::ordered_json to_json_value(const T& value) {
  if constexpr (Record<T>) {
    return write_record(value);
  } else if constexpr (NamedEnum<T>) {
    return std::string(enum_name(value));
  } else {
    return value;
  }
}

template <class T>
nlohmann::ordered_json to_json_value(const std::optional<T>& value) {
  return value ? to_json_value(*value) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json to_json_value(const std::vector<T>& values) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& value : values) out.push_back(to_json_value(value));
  return out;
}

// Compact JSON text: no spaces or line breaks.
std::string compact_text(const nlohmann::ordered_json& value);

}  // namespace orvex::settings
