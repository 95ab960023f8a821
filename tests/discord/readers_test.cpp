// Readers of Discord's user objects and relationships replies.
#include <gtest/gtest.h>

#include "discord/readers.hpp"

namespace orvex::discord {
namespace {

using nlohmann::json;

// A missing user name, or one that is not a string, becomes "Discord User", while an empty one
// stays empty. An avatar hash that begins with a_ gets a gif address, the others a png.
TEST(DiscordUser, ReadsProfileWithSafeAvatarAddress) {
  struct Case {
    json user;
    // The default picture follows from the id shifted right by 22 bits: 4194304 is 2 to the power
    // of 22 and gives picture 1. An id that is not a number, or does not fit into 64 bits like the
    // long row of nines, gets picture 0.
    std::optional<std::string> global_name, avatar;
    std::string username;
  } cases[] = {
      {{{"id", "4194304"}}, std::nullopt, "https://cdn.discordapp.com/embed/avatars/1.png", "Discord User"},
      {{{"id", " 80351110224678912 "}, {"username", ""}, {"global_name", "  Nelly "}, {"avatar", "a_1f2e"}},
       "Nelly", "https://cdn.discordapp.com/avatars/80351110224678912/a_1f2e.gif?size=128", ""},
      {{{"id", "123"}, {"username", "bo"}, {"global_name", "   "}, {"avatar", " abc_09 "}}, std::nullopt,
       "https://cdn.discordapp.com/avatars/123/abc_09.png?size=128", "bo"},
      {{{"id", "abc"}, {"avatar", "ffee"}}, std::nullopt, "https://cdn.discordapp.com/embed/avatars/0.png",
       "Discord User"},
      // A hash or id that could change the address's path or query gets the default avatar.
      {{{"id", "4194304"}, {"avatar", "../../x?y"}}, std::nullopt, "https://cdn.discordapp.com/embed/avatars/1.png",
       "Discord User"},
      {{{"id", "12/../34"}, {"avatar", "abc"}}, std::nullopt, "https://cdn.discordapp.com/embed/avatars/0.png",
       "Discord User"},
      {{{"id", "99999999999999999999999"}, {"username", 5}}, std::nullopt,
       "https://cdn.discordapp.com/embed/avatars/0.png", "Discord User"},
  };
  for (const auto& c : cases) {
    const auto profile = parse_discord_user(c.user);
    // The checks below read through the optional, so the test must stop here if it is empty.
    ASSERT_TRUE(profile) << c.user;
    EXPECT_EQ(profile->username, c.username) << c.user;
    EXPECT_EQ(profile->global_name, c.global_name) << c.user;
    EXPECT_EQ(profile->avatar_url, c.avatar) << c.user;
  }
  EXPECT_EQ(parse_discord_user({{"id", " 7 "}})->id, "7");
  // The id is the one field a profile cannot do without. It must be a string with more than blanks
  // in it, so the number 7 yields no profile.
  for (const json& none : {json{{"id", "  "}}, json{{"username", "x"}}, json::object(), json(nullptr), json{{"id", 7}}})
    EXPECT_FALSE(parse_discord_user(none)) << none;
}

json relationship(json user, json presence, json type = 1) {
  json element = {{"type", type}, {"user", std::move(user)}};
  // Passing null leaves the key out, so it stands for a missing presence and not for a null value.
  if (!presence.is_null()) element["presence"] = std::move(presence);
  return element;
}

TEST(DiscordRelationships, ListsOnlineFriendsWithTheirGameAndElapsedTime) {
  // This is 3661 seconds after the first friend's start, which is in milliseconds:
  // 1'700'000'000'000 becomes 1'700'000'000, and the label 01:01:01. The second start is in
  // seconds and 50 ahead of now, so its elapsed time is held at zero.
  const std::uint64_t now = 1'700'003'661;
  const json list = json::array({
      relationship({{"id", "1"}, {"username", "ann"}, {"global_name", "Ann"}},
                   {{"status", "online"}, {"activity", {{"name", "Apex"}, {"timestamps", {{"start", 1'700'000'000'000ULL}}}}}}),
      relationship({{"id", "2"}, {"username", "bob"}, {"global_name", nullptr}},
                   {{"status", "dnd"}, {"activity", {{"name", "Dota"}, {"timestamps", {{"start", now + 50}}}}}}),
      relationship({{"id", "3"}, {"username", "cy"}}, {{"status", "idle"}, {"activity", {{"name", "Chess"}}}}),
      relationship({{"id", 4}}, {{"status", ""}}),
      relationship({{"id", "5"}, {"username", "ed"}}, {{"status", "offline"}, {"activity", {{"name", "X"}}}}),
      relationship({{"id", "6"}, {"username", "fay"}}, nullptr),
      relationship({{"id", "7"}, {"username", "gus"}}, {{"status", "online"}}, 2),
      relationship({{"id", "8"}}, {{"status", "online"}}, -1),
      json{{"type", 1}},
      json("junk"),
      relationship("not an object", {{"status", "online"}, {"activity", {{"name", 5}, {"timestamps", {{"start", -3}}}}}}),
  });
  const auto friends = parse_relationships({{"data", {{"relationships", list}}}}, now);
  using E = settings::DiscordFriendEntry;
  // Five of the eleven elements remain, in their order. An offline status, a missing presence, a
  // type other than 1 or an element that is no object drops out. An empty status passes, and an
  // unusable user, name or time gets a default instead of costing the entry.
  const std::vector<E> expected = {
      {"1", "Ann", "online", "Apex", "01:01:01", std::nullopt},
      {"2", "bob", "dnd", "Dota", "00:00:00", std::nullopt},
      {"3", "cy", "idle", "Chess", "Playing now", std::nullopt},
      {"", "Friend", "", "Online", "Playing now", std::nullopt},
      {"", "Friend", "online", "Online", "Playing now", std::nullopt},
  };
  EXPECT_EQ(friends, expected);
  EXPECT_TRUE(parse_relationships({{"data", {{"relationships", "x"}}}}, now).empty());
  EXPECT_TRUE(parse_relationships({{"evt", "ERROR"}, {"data", {{"message", "no"}}}}, now).empty());
}

TEST(DiscordRelationships, HoursAreNotCapped) {
  // A start of 0 is a real time, not a missing one: 360'000 seconds make 100 hours, which need
  // three digits.
  const json element = relationship({{"id", "1"}, {"username", "a"}},
                                    {{"status", "online"}, {"activity", {{"name", "G"}, {"timestamps", {{"start", 0}}}}}});
  const auto friends = parse_relationships({{"data", {{"relationships", {element}}}}}, 360'000);
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0].elapsed_label, "100:00:00");
}

}  // namespace
}  // namespace orvex::discord
