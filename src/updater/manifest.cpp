// The update manifest's reader and version triples; see manifest.hpp. Pure; any thread.
#include "updater/manifest.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "settings/record.hpp"
#include "settings/text.hpp"

namespace orvex::settings {

// Turns the bytes of an update manifest into an UpdateManifest and version texts into comparable
// triples. The field table here drives both the record reader and the duplicate check, so a field
// added to it takes part in both. read_update_manifest strips the byte-order mark, parses the text
// while watching for repeated keys, and then maps the JSON value onto the record; the first step
// that fails supplies the error.
template <>
struct RecordFields<updater::UpdateManifest> {
  using R = updater::UpdateManifest;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr auto fields = std::tuple{
      required_field("version", &R::version),
      defaulted_field("notes", &R::notes),
      defaulted_field("exe_url", &R::exe_url),
      defaulted_field("exe_sha256", &R::exe_sha256),
  };
};

}  // namespace orvex::settings

namespace orvex::updater {
namespace {

constexpr std::array<std::uint8_t, 3> kByteOrderMark{0xEF, 0xBB, 0xBF};

// nlohmann keeps the last of two equal keys; the manifest refuses them instead. The
// callback notes the first manifest field named twice in the top-level object.
std::expected<nlohmann::json, std::string> parse_refusing_duplicates(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Keys of the top-level object come at depth 1; nested ones are deeper and may repeat. Once a
    // duplicate is found the later keys are skipped, so the error names the first.
    if (event != nlohmann::json::parse_event_t::key || depth != 1 || duplicate) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    bool known = false;
    settings::detail::for_each_field<UpdateManifest>([&](const auto& field, std::size_t) { known |= field.key == key; });
    // Unknown keys may repeat, since the record reader ignores them. Returning true throughout
    // keeps the parsed value whole.
    if (known && !seen.insert(key).second) duplicate = key;
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text, note_keys);
    // Looked at after parsing, so a syntax error anywhere in the text wins over a duplicate.
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::uint64_t read_piece(std::string_view piece) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be digits: "12a" stops early, "-1" and "+1" do not start, and a number
  // past 64 bits reports an error, so each gives 0.
  if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

std::expected<UpdateManifest, std::string> read_update_manifest(std::span<const std::uint8_t> body) {
  if (body.size() >= kByteOrderMark.size() && std::equal(kByteOrderMark.begin(), kByteOrderMark.end(), body.begin()))
    body = body.subspan(kByteOrderMark.size());
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto value = parse_refusing_duplicates(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return settings::read_record<UpdateManifest>(*value);
}

VersionTriple parse_version_triple(std::string_view version) {
  std::string_view text = settings::trim_white_space(version);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Cut before splitting, so dots in a suffix are not read as parts: "v1.2.3-rc.4" leaves "1.2.3".
  // Without a "-" or "+" the whole text stays.
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> parts{};
  for (auto& part : parts) {
    const auto dot = text.find('.');
    part = read_piece(text.substr(0, dot));
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace orvex::updater
