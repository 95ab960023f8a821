// The recorder page's audio listing and meters on the virtual desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/sim/audio/wasapi_sim.hpp"
#include "replay/audio/audio_devices.hpp"
#include "replay/audio/audio_support.hpp"

namespace orvex::replay::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::sine;
using test::eventually;

// Fixture whose desktop holds one entry for each rule the tests check: an unplugged endpoint, an
// id with a lone surrogate, a padded name, microphones without names, two processes whose image
// names differ only in case, a protected process, and a session of the test process itself.
class AudioDevices : public test::AudioDesktop {
 protected:
  void SetUp() override {
    // The test's own pid gets the loudest session, 0.9, so a listing or level that failed to leave
    // it out would show at once.
    const auto self = static_cast<std::uint32_t>(::getpid());
    use_desktop(
        {{"processes",
          {{{"pid", 10}, {"image", "C:\\Discord\\Discord.exe"}},
           {{"pid", 11}, {"image", "C:\\DiscordCanary\\discord.exe"}},
           {{"pid", 12}, {"image", "C:\\Games\\Program.exe.exe"}},
           {{"pid", 13}, {"image", "C:\\Anti\\protected.exe"}, {"protected", true}}}},
         {"audio_endpoints",
          {{{"id", "out-b"}, {"name", "Zeta Speakers"}, {"signal", sine(440, 0.25)}},
           {{"id", "out-a"},
            {"name", " Alpha Speakers "},
            {"default", true},
            {"signal", sine(440, 0.5)},
            {"sessions",
             {{{"pid", 11}, {"signal", sine(440, 0.2)}},
              {{"pid", 10}, {"signal", sine(440, 0.6)}},
              {{"pid", self}, {"signal", sine(440, 0.9)}},
              {{"pid", 12}, {"signal", sine(440, 0.1)}},
              {{"pid", 13}, {"signal", sine(440, 0.1)}}}}},
           {{"id", "out-off"}, {"name", "Unplugged"}, {"state", "unplugged"}},
           {{"id", "bad-\\uD800-id"}, {"name", "Garbled"}},
           {{"id", "mic-2"}, {"flow", "capture"}, {"signal", sine(440, 0.3)}},
           {{"id", "mic-1"}, {"flow", "capture"}, {"default", true}, {"signal", sine(440, 0.4)}}}}},
        false);
  }
};

TEST_F(AudioDevices, ListingSortsDefaultsFirstNamesByFallbackAndMergesAppsByName) {
  // Fallback names are numbered in desktop order before defaults are moved to the front: mic-2
  // comes first there and is "Microphone 1", yet mic-1 leads the list as "Microphone 2". Pids 11
  // and 10 merge into one app that keeps the spelling and pid of the session listed first, and
  // only one ".exe" is cut from a display name.
  const auto listed = serialize_audio_sources(enumerate_audio_sources());
  const auto expected = nlohmann::ordered_json::parse(R"({
    "outputs": [{"id": "out-a", "name": "Alpha Speakers", "is_default": true},
                {"id": "out-b", "name": "Zeta Speakers", "is_default": false}],
    "inputs": [{"id": "mic-1", "name": "Microphone 2", "is_default": true},
               {"id": "mic-2", "name": "Microphone 1", "is_default": false}],
    "apps": [{"process_name": "discord.exe", "display_name": "Discord", "pid": 11},
             {"process_name": "Program.exe.exe", "display_name": "Program.exe", "pid": 12}]
  })");
  EXPECT_EQ(listed, expected) << listed.dump(2);
}

TEST_F(AudioDevices, LevelsReadEveryActiveEndpointAndTheLoudestSessionPerName) {
  const auto levels = snapshot_audio_levels(false);
  EXPECT_FLOAT_EQ(levels.default_output, 0.5f);
  EXPECT_FLOAT_EQ(levels.default_input, 0.0f);  // a microphone's meter moves only with a stream open
  EXPECT_EQ(levels.devices, (std::map<std::string, float>{{"out-a", 0.5f}, {"out-b", 0.25f}, {"mic-1", 0.0f}, {"mic-2", 0.0f}}));
  // Keys are lower-cased here, unlike in the listing, and the two Discord sessions give the larger
  // of 0.2 and 0.6, not their sum.
  EXPECT_EQ(levels.apps, (std::map<std::string, float>{{"discord.exe", 0.6f}, {"program.exe.exe", 0.1f}}));
  const auto json = serialize_audio_levels(levels);
  // Key order is part of the answer: sorted keys would put "apps" first.
  EXPECT_EQ(json.begin().key(), "default_output");
}

TEST_F(AudioDevices, AskingForMicLevelsKeepsOneMeterThreadThatEndsAfterTheLastRequest) {
  std::vector<std::thread> askers;
  // Four requests race to start the meter, yet a single stream may be open afterwards.
  for (int i = 0; i < 4; ++i) askers.emplace_back([] { snapshot_audio_levels(true); });
  for (auto& t : askers) t.join();
  ASSERT_TRUE(eventually([] { return platform::sim::open_capture_streams("mic-1") == 1; }));
  EXPECT_TRUE(mic_meter_running());
  EXPECT_FLOAT_EQ(snapshot_audio_levels(true).default_input, 0.4f);
  EXPECT_EQ(platform::sim::open_capture_streams("mic-1"), 1);
  // The wait must not ask for microphone levels itself, since each such request keeps the meter
  // running.
  ASSERT_TRUE(eventually([] { return !mic_meter_running(); }));
  // The stream has to be closed by the time the meter reports that it stopped.
  EXPECT_EQ(platform::sim::open_capture_streams("mic-1"), 0);
  EXPECT_FLOAT_EQ(snapshot_audio_levels(false).default_input, 0.0f);
}

TEST_F(AudioDevices, NoEnumeratorGivesEmptyAnswers) {
  // Two failures, one for the listing and one for the levels call below.
  platform::sim::inject_failure("CoCreateInstance(MMDeviceEnumerator)", platform::E_FAIL, 2);
  EXPECT_EQ(serialize_audio_sources(enumerate_audio_sources()),
            nlohmann::ordered_json::parse(R"({"outputs": [], "inputs": [], "apps": []})"));
  const auto levels = snapshot_audio_levels(false);
  EXPECT_EQ(levels.default_output, 0.0f);
  EXPECT_TRUE(levels.devices.empty());
}

}  // namespace
}  // namespace orvex::replay::audio
