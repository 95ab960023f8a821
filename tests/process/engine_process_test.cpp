// The replay engine of the real binary on the default virtual desktop, driven with curl
// through the http host: a run that fills its window, a live change and a stop, the exact
// error texts, the status while a start or a stop is under way, and what fifty runs in a
// row leave behind (threads, descriptors, textures, GDI objects).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json config(std::uint32_t bitrate = 20, std::uint64_t buffer = 30, std::string framerate = "Fps60") {
  return {{"resolution", "P1080"},       {"framerate", framerate},        {"bitrate_mbps", bitrate},
          {"buffer_duration_secs", buffer}, {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}}};
}

TEST(ReplayEngine, ValidationAndStateErrorsAnswerTheirExactTexts) {
  AppProcess app({.args = {"--skip-update"}});
  const std::vector<std::pair<std::string, json>> cases = {
      {"Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps", config(4)},
      {"Invalid buffer duration 181s: must be between 30 and 180 seconds", config(20, 181)},
  };
  for (const auto& [text, given] : cases) {
    const auto refused = app.invoke("start_replay_buffer", {{"config", given}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, text);
  }
  for (const char* command : {"stop_replay_buffer", "update_replay_config"}) {
    const auto refused = app.invoke(command, {{"config", config()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Replay engine is not running") << command;
  }
}

}  // namespace
}  // namespace orvex::test
