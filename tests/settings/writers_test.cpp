// What the back end answers the pages, and the shared operations on the records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "settings/discord_config.hpp"
#include "settings/json_read.hpp"
#include "settings/hotkeys.hpp"
#include "settings/overlay_config.hpp"
#include "settings/replay_config.hpp"
#include "settings/text.hpp"

namespace orvex::settings {
namespace {

// Pins the JSON text the settings records are written as, then the clean-up rules for hotkey
// slots, the clips folder and white space. The texts are compared character for character, so a
// renamed or reordered key fails here. The hotkey cases build their input with with_slots and boil
// the result down to its lengths with durations. The folder cases swap USERPROFILE through
// ScopedEnv, which changes the whole process's environment until the object goes.
TEST(SettingsWriters, OneLineWithTheKeysInDeclarationOrder) {
  EXPECT_EQ(write_hotkey_settings(default_hotkey_settings()),
            R"({"clip_bindings":[{"chord":{"alt":true,"ctrl":false,"shift":false,"code":"F10"},"duration_secs":30},)"
            R"({"chord":{"alt":false,"ctrl":false,"shift":true,"code":"KeyM"},"duration_secs":120}],)"
            R"("toggle_recording":{"alt":true,"ctrl":false,"shift":false,"code":"F9"},)"
            R"("toggle_overlay":{"alt":false,"ctrl":false,"shift":true,"code":"Backquote"}})");
  EXPECT_EQ(write_overlay_config(OverlayConfig{}),
            R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":6})");
  // Fields the initialiser leaves out keep their defaults, so auto_arm_buffer still comes out
  // true.
  EXPECT_EQ(write_overlay_config({.enabled = false, .corner = OverlayCorner::BottomRight, .toast_duration_secs = 20}),
            R"({"enabled":false,"auto_arm_buffer":true,"corner":"BottomRight","toast_duration_secs":20})");
}

TEST(SettingsWriters, DiscordSettingsWriteNoneAsNullAndReadBackTheSame) {
  DiscordConfig config;
  config.client_id = "1234";
  config.access_token = "token";
  // The avatar is left out on purpose: an absent value keeps its key and is written as null, as is
  // the squad member's streak label.
  config.oauth_user = DiscordUserProfile{"1", "ann", "Ann", std::nullopt};
  config.rpc_show_idle = false;
  config.squad.push_back({"2", "Bo", "dnd", "Chess", "0:01:02", std::nullopt});
  const auto text = write_discord_config(config);
  EXPECT_EQ(text,
            R"({"enabled":true,"client_id":"1234","access_token":"token",)"
            R"("oauth_user":{"id":"1","username":"ann","global_name":"Ann","avatar_url":null},)"
            R"("rpc_enabled":true,"rpc_show_game":true,"rpc_show_specs":true,"rpc_show_elapsed":true,"rpc_show_idle":false,)"
            R"("squad":[{"user_id":"2","display_name":"Bo","status":"dnd","game_name":"Chess","elapsed_label":"0:01:02",)"
            R"("streak_label":null}]})");
  EXPECT_EQ(read_discord_config(nlohmann::json::parse(text)), config);
  EXPECT_EQ(write_discord_config(DiscordConfig{}).find(R"("oauth_user":null)") != std::string::npos, true);
}

std::vector<std::uint64_t> durations(const HotkeySettings& settings) {
  std::vector<std::uint64_t> out;
  for (const auto& slot : settings.clip_bindings) out.push_back(slot.duration_secs);
  return out;
}

// The codes number the slots in the order given, Digit0, Digit1 and so on, so a test can tell
// which of them were kept.
HotkeySettings with_slots(std::vector<std::uint64_t> lengths) {
  auto settings = default_hotkey_settings();
  settings.clip_bindings.clear();
  for (std::size_t i = 0; i < lengths.size(); ++i)
    settings.clip_bindings.push_back({{.ctrl = true, .code = "Digit" + std::to_string(i)}, lengths[i]});
  return settings;
}

TEST(HotkeyNormalisation, KeepsThreeSlotsWithinTenToOneEightySeconds) {
  // 5 rises to 10, 30 stays, 200 drops to 180, and the fourth and fifth slots are cut. Digit2 in
  // last place shows that the first three are kept in their order, whatever their lengths.
  const auto five = normalize_hotkey_settings(with_slots({5, 30, 200, 60, 90}));
  EXPECT_EQ(durations(five), (std::vector<std::uint64_t>{10, 30, 180}));
  EXPECT_EQ(five.clip_bindings[2].chord.code, "Digit2");
  // Both bounds are allowed values themselves, and two slots are not padded to three.
  EXPECT_EQ(durations(normalize_hotkey_settings(with_slots({10, 180}))), (std::vector<std::uint64_t>{10, 180}));

  // An empty list gets one slot back, Alt+F10 for 30 seconds: the first default binding, not both.
  const auto empty = normalize_hotkey_settings(with_slots({}));
  ASSERT_EQ(empty.clip_bindings.size(), 1u);
  EXPECT_EQ(empty.clip_bindings[0], (ClipHotkeySlot{{.alt = true, .code = "F10"}, 30}));
  EXPECT_EQ(empty.toggle_recording, default_hotkey_settings().toggle_recording);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may not survive
  // setenv or unsetenv.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  // An empty old_ means the variable was not set before, so it is removed again instead of being
  // left as an empty text.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClipsFolder, AConfiguredFolderUnlessBlankElseVideosUnderTheProfile) {
  ScopedEnv profile("USERPROFILE", "/home/ann");
  ReplayConfig config;
  config.output_directory = "D:/Clips ";
  EXPECT_EQ(resolve_output_directory(config), "D:/Clips ");
  const std::filesystem::path fallback = "/home/ann/Videos/RirovadUrezovo";
  EXPECT_EQ(resolve_output_directory(ReplayConfig{}), fallback);
  // A blank folder would put clips in the working directory, where the library never looks.
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    config.output_directory = blank;
    EXPECT_EQ(resolve_output_directory(config), fallback) << "'" << blank << "'";
  }
  // Destroyed before the outer ScopedEnv, this one puts /home/ann back first, and the outer one
  // then restores the value from before the test.
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(resolve_output_directory(ReplayConfig{}), std::filesystem::path("./Videos/RirovadUrezovo"));
}

TEST(WhiteSpace, TrimmedAtBothEndsIncludingUnicodeSpaces) {
  EXPECT_EQ(trim_white_space("  https://a.b/c \r\n"), "https://a.b/c");
  EXPECT_EQ(trim_white_space("\u00A0\u3000Game\u2003"), "Game");
  // In UTF-8 this letter takes two bytes, C3 A9. It must stay whole at the very end of a text and
  // in front of a real space.
  EXPECT_EQ(trim_white_space("caf\u00E9"), "caf\u00E9");
  EXPECT_EQ(trim_white_space("\u00E9 "), "\u00E9");
  EXPECT_TRUE(is_blank(" \t\u2028"));
  EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace orvex::settings
