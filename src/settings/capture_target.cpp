// The capture target's tagged form: the variant's name under "type", its content under
// "value"; or the array [type, value]. Written in the first form.
#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "settings/json_read.hpp"
#include "settings/replay_config.hpp"

namespace orvex::settings {
namespace {

// Readers switch on this tag, while the writer works from the variant's index; kKinds ties the two
// together.
enum class Kind { PrimaryMonitor, MonitorByIndex, WindowByTitle, ActiveGame };

// In the order of the variant's alternatives, which the writer names by their index.
constexpr std::array<std::pair<std::string_view, Kind>, 4> kKinds{{
    {"PrimaryMonitor", Kind::PrimaryMonitor},
    {"MonitorByIndex", Kind::MonitorByIndex},
    {"WindowByTitle", Kind::WindowByTitle},
    {"ActiveGame", Kind::ActiveGame},
}};
// Checks the count alone. Swapping two alternatives of the variant would still compile, and
// to_json_value would then write the wrong name, so the table has to be reordered with it.
static_assert(std::variant_size_v<CaptureTarget> == kKinds.size());

constexpr std::string_view kExpected = "adjacently tagged enum CaptureTarget";

// Matches the whole name, case included: "activegame" is reported as an unknown variant. A tag
// that isn't a string gets the invalid type message instead.
std::expected<Kind, std::string> read_kind(const nlohmann::json& tag) {
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (const auto& [known, kind] : kKinds)
    if (known == name) return kind;
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `PrimaryMonitor`, `MonitorByIndex`, `WindowByTitle`, `ActiveGame`", name));
}

// `content` is null when the object has no "value".
std::expected<CaptureTarget, std::string> read_content(Kind kind, const nlohmann::json* content) {
  switch (kind) {
    case Kind::PrimaryMonitor:
    case Kind::ActiveGame:
      // A target without content accepts an explicit null as well as no "value" at all; anything
      // else, even an empty object, is an error.
      if (content != nullptr && !content->is_null()) return std::unexpected(invalid_type(*content, "unit variant"));
      if (kind == Kind::ActiveGame) return ActiveGame{};
      return PrimaryMonitor{};
    case Kind::MonitorByIndex: {
      // Only a missing key is caught here. A "value" of null has a non-null pointer and goes on to
      // the JsonReader, which decides.
      if (content == nullptr) return std::unexpected(std::string("missing field `value`"));
      auto index = JsonReader<std::uint64_t>::read(*content);
      if (!index) return std::unexpected(std::move(index.error()));
      return MonitorByIndex{*index};
    }
    case Kind::WindowByTitle: {
      if (content == nullptr) return std::unexpected(std::string("missing field `value`"));
      auto title = JsonReader<std::string>::read(*content);
      if (!title) return std::unexpected(std::move(title.error()));
      return WindowByTitle{std::move(*title)};
    }
  }
  // Reached only if `kind` holds none of the enumerators, since each case above returns.
  return std::unexpected(std::string("unknown capture target"));
}

std::expected<CaptureTarget, std::string> read_object(const nlohmann::json& object) {
  const auto tag = object.find("type");
  if (tag == object.end()) return std::unexpected(std::string("missing field `type`"));
  auto kind = read_kind(*tag);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto content = object.find("value");
  // The pointer refers into `object`, so the content is read in place without a copy.
  return read_content(*kind, content == object.end() ? nullptr : &*content);
}

// The tag is checked before the length, so ["Nope"] reports the unknown variant and ["ActiveGame"]
// reports invalid length 1. The second element is needed even for targets without content, where
// it must be null: ["ActiveGame", null].
std::expected<CaptureTarget, std::string> read_array(const nlohmann::json& array) {
  const auto too_short = [&] { return fmt::format("invalid length {}, expected {}", array.size(), kExpected); };
  if (array.empty()) return std::unexpected(too_short());
  auto kind = read_kind(array[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (array.size() < 2) return std::unexpected(too_short());
  auto target = read_content(*kind, &array[1]);
  // Surplus elements are reported only once the content has been read, so an error in the content
  // wins. ["ActiveGame", null, 1] fails with invalid length 3.
  if (target && array.size() > 2)
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  return target;
}

// The content under "value" of the targets that have one.
struct ContentJson {
  std::optional<nlohmann::ordered_json> operator()(const PrimaryMonitor&) const { return std::nullopt; }
  std::optional<nlohmann::ordered_json> operator()(const ActiveGame&) const { return std::nullopt; }
  std::optional<nlohmann::ordered_json> operator()(const MonitorByIndex& m) const { return m.index; }
  std::optional<nlohmann::ordered_json> operator()(const WindowByTitle& w) const { return w.title; }
};

}  // namespace

nlohmann::ordered_json to_json_value(const CaptureTarget& target) {
  // The index picks the name, so a target holding the second alternative gets the second row of
  // kKinds. ordered_json keeps insertion order, which puts "type" before "value".
  nlohmann::ordered_json out = {{"type", kKinds[target.index()].first}};
  if (auto content = std::visit(ContentJson{}, target)) out["value"] = std::move(*content);
  return out;
}

std::expected<CaptureTarget, std::string> read_capture_target(const nlohmann::json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  // A bare string such as "ActiveGame" ends here too: the name alone isn't an accepted form.
  return std::unexpected(invalid_type(value, kExpected));
}

}  // namespace orvex::settings
