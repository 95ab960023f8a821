// The audio commands of the real binary with its built-in audio devices, called with curl
// through the http host; device changes arrive through the control socket.
#include <gtest/gtest.h>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json answer(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  return json::parse(response.body, nullptr, false);
}

json simctl(const std::string& socket, std::vector<std::string> args) {
  std::vector<std::string> argv{ORVEX_SIMCTL, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv, {.timeout = 10s});
  EXPECT_TRUE(result && result->ok()) << (result ? result->err : result.error());
  return result ? json::parse(result->out, nullptr, false) : json();
}

// The built-in audio devices, and the game's process playing on the speakers without its
// window in front: a game in front would have the overlay's watcher arm the buffer, whose
// microphone capture gives the microphone's meter a level, some time after the start.
std::pair<std::string, std::string> game_in_the_background() {
  return sim_desktop(
      {{"monitors", {{{"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}, {"primary", true}}}},
       {"processes", {{{"pid", 4242}, {"image", "C:\\Games\\Counter-Strike 2\\game\\bin\\win64\\cs2.exe"}}}},
       {"adapters", {{{"vendor", "nvidia"}}}}},
      "background-game");
}

TEST(AudioCommands, TheBuiltInDevicesAreListedWithTheGamePlayingSound) {
  AppProcess app({.args = {"--skip-update"}, .env = {game_in_the_background()}});
  const auto listed = app.invoke("list_audio_sources");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"j({"outputs":[{"id":"{0.0.0.00000000}.{speakers}","name":"Speakers (Realtek(R) Audio)","is_default":true},)j"
            R"j({"id":"{0.0.0.00000000}.{headset}","name":"Headset Earphone (USB Audio)","is_default":false}],)j"
            R"j("inputs":[{"id":"{0.0.1.00000000}.{microphone}","name":"Microphone (USB Audio)","is_default":true}],)j"
            R"j("apps":[{"process_name":"cs2.exe","display_name":"Cs2","pid":4242}]})j");

  auto levels = answer(app.invoke("get_audio_levels", {{"monitorMic", false}}));
  EXPECT_DOUBLE_EQ(levels["default_output"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(levels["default_input"].get<double>(), 0.0);
  EXPECT_EQ(levels["devices"].size(), 3u);
  EXPECT_DOUBLE_EQ(levels["apps"]["cs2.exe"].get<double>(), 0.25);

  const auto missing = app.invoke("get_audio_levels");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "invalid args `monitorMic` for command `get_audio_levels`: command get_audio_levels missing "
                          "required key monitorMic");
}

TEST(AudioCommands, ControlSocketChangesShowInTheListingAndMicLevelsFollowTheMeter) {
  AppProcess app({.args = {"--skip-update"}});
  const auto socket = app.run_file().value("control_socket", std::string());
  // Discord starts and plays; the headset becomes the default output; the microphone is unplugged.
  auto started = simctl(socket, {R"({"op": "audio_session", "pid": 777, "process": {"pid": 777, "image": "C:\\Discord\\Discord.exe"},
      "endpoint": "{0.0.0.00000000}.{headset}", "signal": {"kind": "sine", "frequency": 440, "level": 0.5}})"});
  EXPECT_EQ(started["ok"], true) << started;
  simctl(socket, {R"({"op": "audio_endpoint", "id": "{0.0.0.00000000}.{headset}", "default": true})"});
  auto listed = answer(app.invoke("list_audio_sources"));
  EXPECT_EQ(listed["outputs"][0]["name"], "Headset Earphone (USB Audio)");
  EXPECT_EQ(listed["apps"], json::parse(R"([{"process_name":"Discord.exe","display_name":"Discord","pid":777}])"));

  // With the meter running, the default microphone's level moves.
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    moved = answer(app.invoke("get_audio_levels", {{"monitorMic", true}}))["default_input"].get<double>() > 0;
    if (!moved) std::this_thread::sleep_for(65ms);
  }
  EXPECT_TRUE(moved);
  simctl(socket, {R"({"op": "audio_endpoint", "id": "{0.0.1.00000000}.{microphone}", "state": "unplugged"})"});
  listed = answer(app.invoke("list_audio_sources"));
  EXPECT_TRUE(listed["inputs"].empty());
}

}  // namespace
}  // namespace orvex::test
