// Discord user and relationships readers.
#include "discord/readers.hpp"

#include <charconv>

#include <fmt/format.h>

#include "settings/text.hpp"

namespace orvex::discord {
namespace {

using nlohmann::json;

// Turns a parsed Discord user object or relationships reply into settings records. Lookups go
// through two helpers that give a null pointer for a missing step, and a third that makes a
// missing or non-text value an empty optional, so the readers built on them pick a default or drop
// the element. The pointers refer into the caller's JSON and last only while it stays unchanged.
// No state is kept between calls.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Each turn cuts one key off the front: "/data/user" gives "data" and leaves "/user", then gives
// "user" and leaves nothing. An empty path returns `value` itself. Keys are taken literally,
// without JSON Pointer escapes, and an array cannot be stepped into. A member holding JSON null
// still gives a non-null pointer, so callers check the type.
const json* json_at(const json& value, std::string_view pointer) {
  const json* at = &value;
  while (at != nullptr && pointer.starts_with('/')) {
    pointer.remove_prefix(1);
    const auto key = pointer.substr(0, pointer.find('/'));
    pointer.remove_prefix(key.size());
    at = member(*at, std::string(key).c_str());
  }
  return at;
}

namespace {

std::optional<std::string> text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool non_empty_object(const json& value) { return value.is_object() && !value.empty(); }

bool only_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool safe_hash(std::string_view text) {
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !text.empty();
}

// The default avatar's number: the id's timestamp bits modulo 6, 0 for a non-number.
unsigned default_avatar_index(std::string_view id) {
  // from_chars accepts no leading plus sign, so one is taken off first. Example: 29360128 >> 22 is
  // 7, and 7 % 6 gives avatar 1. A number too large for 64 bits sets `error` and gives 0.
  if (id.starts_with('+')) id.remove_prefix(1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (!only_digits(id) || error != std::errc{} || end != id.data() + id.size()) return 0;
  return static_cast<unsigned>((number >> 22) % 6);
}

std::string avatar_url(const std::string& id, const json& user) {
  if (auto hash = text_member(user, "avatar")) {
    // The hash is checked after trimming, and the trimmed text is what enters the address. A
    // prefix of "a_" selects the gif form.
    const auto h = settings::trim_white_space(*hash);
    if (only_digits(id) && safe_hash(h))
      return fmt::format("{}/avatars/{}/{}.{}?size=128", kDiscordCdn, id, h, h.starts_with("a_") ? "gif" : "png");
  }
  return fmt::format("{}/embed/avatars/{}.png", kDiscordCdn, default_avatar_index(id));
}

std::string elapsed_label(const json* activity, std::uint64_t now) {
  const json* start = activity != nullptr ? json_at(*activity, "/timestamps/start") : nullptr;
  // Parsed JSON holds non-negative whole numbers as unsigned; built values may not.
  if (start == nullptr || !start->is_number_integer() || start->get<std::int64_t>() < 0) return "Playing now";
  std::uint64_t s = start->get<std::uint64_t>();
  // A start above ten billion is taken as milliseconds: 1700000000000 becomes 1700000000, and with
  // `now` at 1700003725 the label is 01:02:05. A start in the future gives 00:00:00, and hours run
  // on past 24.
  if (s > 10'000'000'000ULL) s /= 1000;
  const std::uint64_t e = s > now ? 0 : now - s;
  return fmt::format("{:02}:{:02}:{:02}", e / 3600, (e % 3600) / 60, e % 60);
}

std::optional<settings::DiscordFriendEntry> read_friend(const json& element, std::uint64_t now) {
  const json* type = member(element, "type");
  const json* user = member(element, "user");
  // Only elements with the whole number 1 as type get through. A `user` of the wrong type still
  // passes, and yields an empty id and the name "Friend".
  if (!non_empty_object(element) || type == nullptr || !type->is_number_integer() || *type != 1 || user == nullptr)
    return std::nullopt;
  settings::DiscordFriendEntry entry;
  if (non_empty_object(*user)) entry.user_id = text_member(*user, "id").value_or("");
  entry.display_name = text_member(*user, "global_name").or_else([&] { return text_member(*user, "username"); })
                           .value_or("Friend");
  const json* status = json_at(element, "/presence/status");
  entry.status = status != nullptr && status->is_string() ? status->get<std::string>() : "offline";
  // A missing or non-text status was set to "offline" just above, so such an element is dropped
  // here too.
  if (entry.status == "offline") return std::nullopt;
  const json* activity = json_at(element, "/presence/activity");
  const bool has_activity = activity != nullptr && non_empty_object(*activity);
  entry.game_name = has_activity ? text_member(*activity, "name").value_or("Online") : "Online";
  entry.elapsed_label = elapsed_label(activity, now);
  return entry;
}

}  // namespace

std::optional<settings::DiscordUserProfile> parse_discord_user(const json& value) {
  if (!non_empty_object(value)) return std::nullopt;
  const auto raw_id = text_member(value, "id");
  // The id is the one required member; the others fall back to a default or stay empty.
  if (!raw_id || settings::is_blank(*raw_id)) return std::nullopt;
  settings::DiscordUserProfile profile;
  profile.id = std::string(settings::trim_white_space(*raw_id));
  profile.username = text_member(value, "username").value_or("Discord User");
  if (auto name = text_member(value, "global_name"); name && !settings::is_blank(*name))
    profile.global_name = std::string(settings::trim_white_space(*name));
  profile.avatar_url = avatar_url(profile.id, value);
  return profile;
}

std::vector<settings::DiscordFriendEntry> parse_relationships(const json& reply, std::uint64_t now) {
  std::vector<settings::DiscordFriendEntry> friends;
  const json* list = json_at(reply, "/data/relationships");
  // An error reply without the list gives the same empty result as a list with nobody online.
  if (list == nullptr || !list->is_array()) return friends;
  for (const auto& element : *list)
    if (auto entry = read_friend(element, now)) friends.push_back(std::move(*entry));
  return friends;
}

}  // namespace orvex::discord
