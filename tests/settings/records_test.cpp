// The settings records read from the pages' JSON as the pages can send them, and a profile
// written and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/discord_config.hpp"
#include "settings/json_read.hpp"
#include "settings/hotkeys.hpp"
#include "settings/overlay_config.hpp"
#include "settings/record.hpp"
#include "settings/replay_config.hpp"

namespace orvex::settings {
namespace {

using nlohmann::json;

// The six required keys of a profile, valid: P1080, 60 fps, 20 Mbps, 60 s, automatic encoder, primary monitor.
const char* const kSixKeys =
    R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":20,"buffer_duration_secs":60,)"
    R"("preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"}})";
// The same six values in array form, where position replaces the key. A seventh element is the
// output folder and an eighth the audio settings, so this text on its own is too short to read as
// a profile.
const char* const kSixValues = R"(["P1080","Fps60",20,60,"AutoHardware",{"type":"PrimaryMonitor"}])";

// Sets one key of a valid profile, replacing it or adding it, so a row carries a single deliberate
// change. Passing nullptr stores an explicit null, which is not the same as leaving the key off:
// audio may be missing but not null.
json profile_with(const std::string& key, const json& value) {
  auto object = json::parse(kSixKeys);
  object[key] = value;
  return object;
}

// Appends each value as one element of its own. array_with({nullptr}) therefore yields seven
// elements, the last one null, and adding json::object() after a folder gives an eighth that
// stands for default audio settings.
json array_with(std::vector<json> extra) {
  auto array = json::parse(kSixValues);
  for (auto& e : extra) array.push_back(std::move(e));
  return array;
}

// Reduces a read to its error text, with an empty string for success, so accepted and refused
// input can share one table. The signature does not mention T, which lets the instances for
// different records fit the one Reader pointer type.
template <class T>
std::string error_of(const json& value) {
  auto read = JsonReader<T>::read(value);
  return read ? "" : read.error();
}

using Reader = std::string (*)(const json&);

// One row of the table: a label for the failure output, the record type to read as, the input and
// the expected text.
struct Case {
  std::string what;
  Reader read;
  json value;
  std::string error;  // empty: reads
};

// Compares complete messages, so wording, backquotes and the order of listed variants are all held
// fixed. Where input has several faults only the first is reported, and the rows also settle which
// one that is.
TEST(SettingsReaders, EveryRuleAPageCanTrip) {
  // These pointers select the record type per row; the input itself says nothing about which
  // record it is meant to be.
  const auto replay = &error_of<ReplayConfig>;
  const auto hotkeys = &error_of<HotkeySettings>;
  const auto overlay = &error_of<OverlayConfig>;
  const auto discord = &error_of<DiscordConfig>;
  // nlohmann::json turns a braced list into an object when its elements are all pairs that start
  // with a string, and into an array otherwise. That is why this becomes an object, while a row
  // such as {true, false, false, "F9"} becomes the array form of a chord.
  const json chord = {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F10"}};
  const json slot = {{"chord", chord}, {"duration_secs", 30}};
  // A complete overlay record. The failing overlay rows copy it and then erase or change one key,
  // so the message can only be about that key.
  const json overlay_ok = {{"enabled", true}, {"auto_arm_buffer", true}, {"corner", "TopRight"}, {"toast_duration_secs", 6}};
  // Number rows separate kind from range. 20.0 is an invalid type although it is whole, because it
  // is stored as floating point; -5 and 4294967296 are integers but invalid values, the latter
  // being one above the largest u32, 4294967295. Zero fits and reads. For arrays, six elements are
  // too few for a profile, seven and eight read, and nine are too many. nlohmann::json keeps
  // object keys sorted, so the first bad key does not depend on the order in which a row adds
  // them.
  const std::vector<Case> cases{
      {"six required keys", replay, json::parse(kSixKeys), ""},
      {"a key that names no field", replay, profile_with("frobnicate", 1), ""},
      {"output_directory null", replay, profile_with("output_directory", nullptr), ""},
      {"audio null", replay, profile_with("audio", nullptr), "invalid type: null, expected struct AudioCaptureConfig"},
      {"no required field", replay, json::object(), "missing field `resolution`"},
      {"not an object or array", hotkeys, 5, "invalid type: integer `5`, expected struct HotkeySettings"},
      // The array form: output_directory must be there (null for none), audio may be left off.
      {"six elements", replay, json::parse(kSixValues), "invalid length 6, expected struct ReplayConfig with 8 elements"},
      {"seven elements", replay, array_with({nullptr}), ""},
      {"eight elements", replay, array_with({"D:/clips", json::object()}), ""},
      {"nine elements", replay, array_with({nullptr, json::object(), 1}),
       "invalid length 9, expected fewer elements in array"},
      // Whole numbers.
      {"bitrate as a float", replay, profile_with("bitrate_mbps", 20.0), "invalid type: floating point `20.0`, expected u32"},
      {"bitrate with an exponent", replay, profile_with("bitrate_mbps", json::parse("3e1")),
       "invalid type: floating point `30.0`, expected u32"},
      {"negative bitrate", replay, profile_with("bitrate_mbps", -5), "invalid value: integer `-5`, expected u32"},
      {"bitrate above u32", replay, profile_with("bitrate_mbps", 4294967296ULL),
       "invalid value: integer `4294967296`, expected u32"},
      {"bitrate 0 (the engine refuses it later)", replay, profile_with("bitrate_mbps", 0), ""},
      {"buffer as text", replay, profile_with("buffer_duration_secs", "60"), "invalid type: string \"60\", expected u64"},
      // Enumerations.
      {"resolution in lower case", replay, profile_with("resolution", "p1080"),
       "unknown variant `p1080`, expected one of `Native`, `P720`, `P1080`, `P1440`, `P4K`"},
      {"resolution object form", replay, profile_with("resolution", {{"P1080", nullptr}}), ""},
      {"object form with a value", replay, profile_with("resolution", {{"P1080", 1}}),
       "invalid type: integer `1`, expected unit variant ResolutionPreset::P1080"},
      {"object form with two keys", replay, profile_with("framerate", {{"Fps30", nullptr}, {"Fps60", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"encoder as a number", replay, profile_with("preferred_encoder", 1),
       "invalid type: integer `1`, expected enum EncoderPreference"},
      // The capture target.
      {"monitor -1", replay, profile_with("target", {{"type", "MonitorByIndex"}, {"value", -1}}),
       "invalid value: integer `-1`, expected u64"},
      {"monitor without value", replay, profile_with("target", {{"type", "MonitorByIndex"}}), "missing field `value`"},
      {"value before type", replay, profile_with("target", json::parse(R"({"value":1,"type":"MonitorByIndex"})")), ""},
      {"active game without value", replay, profile_with("target", {{"type", "ActiveGame"}}), ""},
      {"active game with a value", replay, profile_with("target", {{"type", "ActiveGame"}, {"value", 3}}),
       "invalid type: integer `3`, expected unit variant"},
      {"no type", replay, profile_with("target", {{"value", 1}}), "missing field `type`"},
      {"unknown type", replay, profile_with("target", {{"type", "Monitor"}}),
       "unknown variant `Monitor`, expected one of `PrimaryMonitor`, `MonitorByIndex`, `WindowByTitle`, `ActiveGame`"},
      {"array holding only the type", replay, profile_with("target", json::array({"ActiveGame"})),
       "invalid length 1, expected adjacently tagged enum CaptureTarget"},
      {"array with the type and null", replay, profile_with("target", json::array({"ActiveGame", nullptr})), ""},
      {"array with a third element", replay, profile_with("target", json::array({"MonitorByIndex", 0, 0})),
       "invalid length 3, expected fewer elements in array"},
      {"window title as a number", replay, profile_with("target", {{"type", "WindowByTitle"}, {"value", 7}}),
       "invalid type: integer `7`, expected a string"},
      {"target as a plain string", replay, profile_with("target", "PrimaryMonitor"),
       "invalid type: string \"PrimaryMonitor\", expected adjacently tagged enum CaptureTarget"},
      // Audio: every key has a default, null is still wrong for a flag.
      {"audio with only the bit rate", replay, profile_with("audio", {{"bitrate_kbps", 128}}), ""},
      {"audio as an empty array", replay, profile_with("audio", json::array()), ""},
      {"mic_enabled null", replay, profile_with("audio", {{"mic_enabled", nullptr}}),
       "invalid type: null, expected a boolean"},
      {"device id as a number", replay, profile_with("audio", {{"desktop_device_id", 1}}),
       "invalid type: integer `1`, expected a string"},
      // Which error comes first: keys in byte order ("audio" before "resolution"), then
      // missing fields in declaration order ("resolution" before "bitrate_mbps").
      {"two bad keys", replay, [] { auto p = profile_with("resolution", "x"); p["audio"] = nullptr; return p; }(),
       "invalid type: null, expected struct AudioCaptureConfig"},
      {"bad key before a missing field", replay, json{{"resolution", "x"}},
       "unknown variant `x`, expected one of `Native`, `P720`, `P1080`, `P1440`, `P4K`"},
      {"missing fields in declaration order", replay, json{{"target", {{"type", "ActiveGame"}}}, {"buffer_duration_secs", 60}},
       "missing field `resolution`"},
      // Hotkeys.
      {"hotkeys", hotkeys, {{"clip_bindings", {slot}}, {"toggle_recording", chord}, {"toggle_overlay", chord}}, ""},
      {"chord as an array", hotkeys,
       {{"clip_bindings", json::array()}, {"toggle_recording", {true, false, false, "F9"}}, {"toggle_overlay", chord}}, ""},
      {"a chord without code", hotkeys,
       {{"clip_bindings", json::array()}, {"toggle_recording", {{"alt", true}, {"ctrl", false}, {"shift", false}}},
        {"toggle_overlay", chord}},
       "missing field `code`"},
      {"a bad slot fails the whole list", hotkeys,
       {{"clip_bindings", {slot, {{"chord", chord}, {"duration_secs", "30"}}}}, {"toggle_recording", chord},
        {"toggle_overlay", chord}},
       "invalid type: string \"30\", expected u64"},
      {"shift as 1", hotkeys,
       {{"clip_bindings", json::array()}, {"toggle_recording", chord},
        {"toggle_overlay", {{"alt", false}, {"ctrl", false}, {"shift", 1}, {"code", "KeyM"}}}},
       "invalid type: integer `1`, expected a boolean"},
      // Overlay.
      {"overlay", overlay, overlay_ok, ""},
      {"overlay without toast time", overlay, [&] { auto o = overlay_ok; o.erase("toast_duration_secs"); return o; }(),
       "missing field `toast_duration_secs`"},
      {"bottom-left corner", overlay, [&] { auto o = overlay_ok; o["corner"] = "BottomLeft"; return o; }(),
       "unknown variant `BottomLeft`, expected one of `TopRight`, `TopLeft`, `BottomRight`"},
      // Discord: every field defaulted; the profile and friends have required fields.
      {"empty discord settings", discord, json::object(), ""},
      {"oauth_user null", discord, {{"oauth_user", nullptr}}, ""},
      {"squad null", discord, {{"squad", nullptr}}, "invalid type: null, expected a sequence"},
      {"profile without username", discord, {{"oauth_user", {{"id", "1"}}}}, "missing field `username`"},
      {"profile as four values", discord, {{"oauth_user", {"1", "ann", nullptr, nullptr}}}, ""},
      {"profile as two values", discord, {{"oauth_user", {"1", "ann"}}},
       "invalid length 2, expected struct DiscordUserProfile with 4 elements"},
      {"friend without streak", discord,
       {{"squad", {{{"user_id", "2"}, {"display_name", "Bo"}, {"status", "online"}, {"game_name", "Online"},
                    {"elapsed_label", "Playing now"}}}}},
       ""},
      {"friend without status", discord,
       {{"squad", {{{"user_id", "2"}, {"display_name", "Bo"}, {"game_name", "Online"}, {"elapsed_label", "x"}}}}},
       "missing field `status`"},
      {"discord as a short array", discord, json::array({false, "123"}), ""},
  };
  // A failed expectation does not stop the loop, so one run reports all the rows that differ, with
  // the label telling them apart.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.error) << c.what;
}

// Ties three things together: the six-key text, the defaults built into ReplayConfig and the
// defaults the reader fills in for keys that are left off.
TEST(SettingsReaders, AProfileOfTheSixRequiredKeysIsTheBuiltInProfile) {
  const auto six = read_replay_config(json::parse(kSixKeys));
  // The result is dereferenced from here on, so a failed read has to end the test now.
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, ReplayConfig{});
  EXPECT_FALSE(six->output_directory);
  const auto& audio = six->audio;
  // Equality with ReplayConfig{} would still hold if a default changed in the struct and the
  // reader took it from there. Naming the values pins them: desktop and microphone on, the other
  // two sources off, full volume, 192 kbps.
  EXPECT_TRUE(audio.desktop_enabled && audio.mic_enabled);
  EXPECT_FALSE(audio.discord_enabled || audio.game_enabled);
  EXPECT_EQ(audio.desktop_volume, 1.0f);
  EXPECT_EQ(audio.bitrate_kbps, 192u);
  // The array form with a null folder and no audio element must give the same profile as the
  // object form.
  EXPECT_EQ(read_replay_config(array_with({nullptr})), six);
  // A key that names no field is skipped along with its value, here an array, and leaves no trace
  // in the result.
  EXPECT_EQ(read_replay_config(profile_with("unknown", {1, 2})), six);
}

// Covers input that is accepted, where the question is whether the reader alters it by clamping,
// trimming or mistaking a small value for an absent one.
TEST(SettingsReaders, ValuesReadAsGiven) {
  // Volumes are floating point fields yet take whole numbers, while the integer fields refuse
  // floats. 2 and -1 come through unchanged, so the reader applies no range to them.
  const auto audio = read_audio_capture_config({{"bitrate_kbps", 128}, {"desktop_volume", 2}, {"mic_volume", -1},
                                                {"desktop_device_id", nullptr}, {"game_process", "Game.exe"}});
  ASSERT_TRUE(audio);
  // Starts from the defaults and changes four fields. The comparison therefore also demands that
  // fields not given keep their defaults, and that a null desktop_device_id reads the same as one
  // left off.
  AudioCaptureConfig expected;
  expected.bitrate_kbps = 128;
  expected.desktop_volume = 2.0f;
  expected.mic_volume = -1.0f;
  expected.game_process = "Game.exe";
  EXPECT_EQ(*audio, expected);

  EXPECT_EQ(read_capture_target({{"type", "MonitorByIndex"}, {"value", 1}}), CaptureTarget(MonitorByIndex{1}));
  // Index 0 is a real monitor index and must not be taken for a missing value; the array form
  // holds the type first and the value second.
  EXPECT_EQ(read_capture_target(json::array({"MonitorByIndex", 0})), CaptureTarget(MonitorByIndex{0}));
  // The spaces around the title belong to it and are kept.
  EXPECT_EQ(read_capture_target({{"type", "WindowByTitle"}, {"value", "  Game  "}}),
            CaptureTarget(WindowByTitle{"  Game  "}));
  // A null value counts as no value for a kind that carries none; the table above shows that a
  // number there is refused.
  EXPECT_EQ(read_capture_target({{"type", "ActiveGame"}, {"value", nullptr}}), CaptureTarget(ActiveGame{}));

  EXPECT_EQ(read_discord_config(json::object()), DiscordConfig{});
  // One element is enough here because the remaining Discord fields have defaults, unlike the
  // profile array, which needs at least seven.
  EXPECT_EQ(read_discord_config(json::array({false}))->enabled, false);
  const auto profile = read_discord_config({{"oauth_user", {{"id", "1"}, {"username", "ann"}, {"extra", 1}}}});
  ASSERT_TRUE(profile && profile->oauth_user);
  // In object form the last two fields may be left off and become nullopt. The array form is
  // stricter: the table refuses a profile of two values and accepts one of four with nulls. The
  // unknown key is skipped inside a nested record too.
  EXPECT_EQ(*profile->oauth_user, (DiscordUserProfile{"1", "ann", std::nullopt, std::nullopt}));
}

// The profile kept between runs is written by the one writer and read back by the pages'
// reader: every target kind, a folder and audio settings come back as they were.
TEST(SettingsWriters, AWrittenProfileReadsBackAsItWas) {
  // The values set below differ from the defaults, so a field that the writer dropped would come
  // back as its default and break the comparison.
  ReplayConfig full;
  full.resolution = ResolutionPreset::P1440;
  full.framerate = FrameratePreset::Fps120;
  full.bitrate_mbps = 45;
  full.buffer_duration_secs = 90;
  full.preferred_encoder = EncoderPreference::AmdAmf;
  full.output_directory = "/home/ann/Clips";
  full.audio.mic_device_id = "{0.0.1.00000000}";
  full.audio.game_process = "Game.exe";
  // One half has an exact binary form, so the value can be compared for equality after passing
  // through decimal text.
  full.audio.desktop_volume = 0.5f;
  // The quotes in the title need escaping in JSON and the outer spaces must survive, so this
  // target tests the text as well as the structure.
  const CaptureTarget targets[] = {PrimaryMonitor{}, MonitorByIndex{2}, WindowByTitle{"  Game \"One\"  "}, ActiveGame{}};
  for (const auto& target : targets) {
    // Four targets with two profiles make eight round trips. The default profile covers the case
    // without an output folder, the full one the case with it. The loop copies the profile, so
    // setting the target does not leak into the next round.
    for (ReplayConfig config : {ReplayConfig{}, full}) {
      config.target = target;
      // Going through text and parsing it again, rather than handing the json value straight to
      // the reader, brings escaping and number formatting into the test.
      const auto text = compact_text(replay_config_json(config));
      SCOPED_TRACE(text);
      EXPECT_EQ(read_replay_config(json::parse(text)), config);
    }
  }
  // A round trip cannot pin the written form, because the reader also accepts arrays and either
  // key order. These two lines fix it: type comes first, and a target without a value has no value
  // key at all, not a null one.
  EXPECT_EQ(compact_text(to_json_value(CaptureTarget(MonitorByIndex{1}))), R"({"type":"MonitorByIndex","value":1})");
  EXPECT_EQ(compact_text(to_json_value(CaptureTarget(PrimaryMonitor{}))), R"({"type":"PrimaryMonitor"})");
}

TEST(AudioSettings, EqualOnlyWhenEveryFieldIs) {
  AudioCaptureConfig a, b;
  EXPECT_TRUE(audio_capture_config_equals(a, b));
  // One differing field out of the whole record, and an optional looking one at that, must be
  // enough to make the two unequal.
  b.mic_device_id = "{0.0.1.00000000}";
  EXPECT_FALSE(audio_capture_config_equals(a, b));
  // The clone is taken from the changed config, so a copy that lost the device id or returned
  // plain defaults would fail here.
  EXPECT_EQ(clone_audio_capture_config(b), b);
}

}  // namespace
}  // namespace orvex::settings
