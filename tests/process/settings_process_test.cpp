// The settings commands of the real binary, called with curl through the http host.
#include <gtest/gtest.h>

#include <filesystem>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A status other than 200 is recorded without ending the test. Parsing runs with exceptions off,
// so a body that is not JSON gives a discarded value for the caller to compare instead of a throw.
json answer(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  return json::parse(response.body, nullptr, false);
}

TEST(SettingsCommands, AFreshProcessAnswersTheBuiltInHotkeysAndOverlaySettings) {
  AppProcess app({.args = {"--skip-update"}});
  // Exact texts: records are written with their keys in declaration order.
  const auto hotkeys = app.invoke("get_hotkey_settings");
  EXPECT_EQ(hotkeys.status, 200);
  // Compared as raw text because parsed objects compare equal whatever order their keys were sent
  // in.
  EXPECT_EQ(hotkeys.body,
            R"({"clip_bindings":[{"chord":{"alt":true,"ctrl":false,"shift":false,"code":"F10"},)"
            R"("duration_secs":30},{"chord":{"alt":false,"ctrl":false,"shift":true,"code":"KeyM"},)"
            R"("duration_secs":120}],"toggle_recording":{"alt":true,"ctrl":false,"shift":false,"code":"F9"},)"
            R"("toggle_overlay":{"alt":false,"ctrl":false,"shift":true,"code":"Backquote"}})");
  const auto overlay = app.invoke("get_overlay_config");
  EXPECT_EQ(overlay.status, 200);
  EXPECT_EQ(overlay.body, R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":6})");
}

TEST(SettingsCommands, PushedHotkeysAreKeptNormalised) {
  AppProcess app({.args = {"--skip-update"}});
  json slots = json::array();
  // Of these five lengths 5 comes back as 10, 30 is unchanged, 200 comes back as 180, and 60 and
  // 90 are dropped because three slots are kept. The slots share one chord, so a repeated chord
  // does not remove a slot.
  for (int secs : {5, 30, 200, 60, 90})
    slots.push_back({{"chord", {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F10"}}}, {"duration_secs", secs}});
  const json chord = {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F9"}};
  const json settings = {{"clip_bindings", slots}, {"toggle_recording", chord}, {"toggle_overlay", chord}};
  EXPECT_EQ(answer(app.invoke("update_hotkey_settings", {{"settings", settings}})), nullptr);
  // The update answers only null, so the normalised values have to be fetched with a second
  // command.
  const auto read_back = answer(app.invoke("get_hotkey_settings"));
  std::vector<int> stored;
  for (const auto& slot : read_back["clip_bindings"]) stored.push_back(slot["duration_secs"]);
  EXPECT_EQ(stored, (std::vector<int>{10, 30, 180}));

  // Three fields are absent here, but the message names only the first of them in declaration
  // order.
  const auto refused = app.invoke("update_overlay_config", {{"config", {{"enabled", true}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "invalid args `config` for command `update_overlay_config`: missing field `auto_arm_buffer`");
}

TEST(SettingsCommands, TheSoundCheckPlaysTheChimeAsMono48kHzPcmOf185Milliseconds) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/orvex-sounds-XXXXXX";
  const fs::path sounds = mkdtemp(pattern);
  AppProcess app({.args = {"--skip-update"}, .env = {{"ORVEX_SOUND_DIR", sounds.string()}}});
  EXPECT_EQ(answer(app.invoke("test_clip_sound")), nullptr);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(sounds)) files.push_back(entry.path());
  // Fatal on a mismatch, because files[0] is read below.
  ASSERT_EQ(files.size(), 1u);
  // 0.185 s at 48000 Hz is 8880 samples; at 2 bytes each that is 17760, plus a 44-byte WAV header.
  EXPECT_EQ(fs::file_size(files[0]), 17804u);
  auto probe = run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration",
                            "-of", "json", files[0].string()});
  ASSERT_TRUE(probe && probe->ok()) << (probe ? probe->err : probe.error());
  const auto stream = json::parse(probe->out)["streams"][0];
  EXPECT_EQ(stream["codec_name"], "pcm_s16le");
  // ffprobe's JSON gives the rate and duration as strings but the channel count as a number.
  EXPECT_EQ(stream["sample_rate"], "48000");
  EXPECT_EQ(stream["channels"], 1);
  EXPECT_EQ(stream["duration"], "0.185000");
  fs::remove_all(sounds);
}

TEST(SettingsCommands, LinksOpenOnlyForWebAndDiscordAddresses) {
  AppProcess app({.args = {"--skip-update"}});
  // The spaces around the address must not get it refused.
  EXPECT_EQ(answer(app.invoke("open_external_url", {{"url", " https://example.com/help "}})), nullptr);
  // The refusal is plain text with status 400, so it bypasses answer(), which expects 200 and
  // JSON.
  const auto refused = app.invoke("open_external_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Unsupported URL scheme");
}

}  // namespace
}  // namespace orvex::test
