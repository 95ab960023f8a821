// The activity text table and the presence setters' rules.
#include <gtest/gtest.h>

#include "discord/discord_rig.hpp"
#include "discord/engine_presence.hpp"
#include "discord/presence.hpp"

namespace orvex::discord {
namespace {

using Cmd = DiscordWorkerCommand;
using settings::DiscordConfig;

// Arguments left out stay empty, and {} in a table row skips one to reach the next.
DiscordPresenceContext ctx(std::string mode, std::optional<std::string> game = {},
                           std::optional<std::string> specs = {}, std::optional<std::string> project = {}) {
  return {std::move(mode), std::move(game), std::move(specs), std::move(project)};
}

// The mode is matched exactly: "Recording" and "Idle" fall through to the idle text, and "Idle"
// even gets past the switch that hides idle. A game is trimmed, and a blank one or "Desktop" in
// any case counts as none. The project name is not trimmed, which is why " My Edit" leaves two
// spaces after the dot.
TEST(ActivityText, FollowsTheModeTableAndItsSwitches) {
  DiscordConfig on;
  // Each variant differs from the defaults in one switch, so a row shows the effect of that switch
  // alone.
  DiscordConfig no_game = on, no_specs = on, no_idle = on, off = on, rpc_off = on;
  no_game.rpc_show_game = false;
  no_specs.rpc_show_specs = false;
  no_idle.rpc_show_idle = false;
  off.enabled = false;
  rpc_off.rpc_enabled = false;
  struct Case {
    DiscordConfig config;
    DiscordPresenceContext presence;
    // An empty value means that there is no activity to show; the worker then clears the published
    // one.
    std::optional<ActivityText> expected;
  } cases[] = {
      {on, ctx("buffering", "Desktop"), ActivityText{"Instant Replay Armed", "Replay Buffer Armed"}},
      {on, ctx("buffering", "dEsKtOp"), ActivityText{"Instant Replay Armed", "Replay Buffer Armed"}},
      {on, ctx("buffering", "   "), ActivityText{"Instant Replay Armed", "Replay Buffer Armed"}},
      {on, ctx("buffering", "  Apex Legends "), ActivityText{"Clipping Apex Legends", "Replay Buffer Armed"}},
      {no_game, ctx("buffering", "Apex"), ActivityText{"Instant Replay Armed", "Replay Buffer Armed"}},
      {no_specs, ctx("buffering", "Apex", "1080p"), ActivityText{"Clipping Apex", "Ready to Clip"}},
      {on, ctx("buffering", {}, "1080p • 60 FPS • NVENC"), ActivityText{"Instant Replay Armed", "1080p • 60 FPS • NVENC"}},
      {on, ctx("recording", "Apex"), ActivityText{"Recording Apex", "GPU Hardware Recording"}},
      {on, ctx("recording"), ActivityText{"Recording Gameplay", "GPU Hardware Recording"}},
      {no_specs, ctx("recording", {}, "x"), ActivityText{"Recording Gameplay", "Recording Live"}},
      {on, ctx("editing", {}, {}, " My Edit"), ActivityText{"Editing •  My Edit", "Orvex Studio Editor"}},
      {on, ctx("editing", {}, {}, ""), ActivityText{"Editing a Clip", "Orvex Studio Editor"}},
      {no_game, ctx("editing", "Apex"), ActivityText{"Editing a Clip", "Orvex Studio Editor"}},
      {on, ctx("idle"), ActivityText{"In Orvex Clip Studio", "Browsing Clips"}},
      {no_idle, ctx("idle"), std::nullopt},
      {no_idle, ctx("Idle"), ActivityText{"In Orvex Clip Studio", "Browsing Clips"}},
      {on, ctx("Recording", "Apex"), ActivityText{"In Orvex Clip Studio", "Browsing Clips"}},
      {off, ctx("buffering"), std::nullopt},
      {rpc_off, ctx("recording"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_activity_text(c.config, c.presence), c.expected) << c.presence.mode << " / "
                                                                     << c.presence.game.value_or("-");
}

TEST(ActivityText, BuiltInApplicationIdWins) {
  // The configured id is the first argument, the built-in one the second. Both are trimmed before
  // the choice, so a built-in id of blanks gives way to the configured one.
  EXPECT_EQ(normalize_client_id(" 42 ", " 1234 "), "1234");
  EXPECT_EQ(normalize_client_id(" 42 ", "  "), "42");
  EXPECT_EQ(normalize_client_id("", ""), "");
}

struct Setters : ::testing::Test {
  test::TempDir folder{"orvex-discord"};
  test::QueueRig rig{test::link_options(folder.path)};
  DiscordManager& m = *rig.manager;
  DiscordPresenceContext presence() { return m.presence->get(); }
};

TEST_F(Setters, EngineKeepsItsActivityAgainstPagesAndKeepsEditingWhenStopped) {
  // The flags say whether the engine runs and whether it records: true and false give buffering,
  // both true give recording, both false give idle unless a page is editing.
  set_engine_presence(m, true, false, "Apex", "1080p");
  EXPECT_EQ(presence(), ctx("buffering", "Apex", "1080p"));
  set_engine_presence(m, true, false, std::nullopt, "720p");  // an unknown game keeps the last one
  EXPECT_EQ(presence(), ctx("buffering", "Apex", "720p"));
  set_presence_mode(m, "idle", std::nullopt);  // ignored while the engine runs
  set_presence_mode(m, "editing", "Cut 1");   // only remembered
  EXPECT_EQ(presence(), ctx("buffering", "Apex", "720p", "Cut 1"));
  // The two calls from the pages queued nothing; both commands come from the engine calls.
  EXPECT_EQ(rig.sent(), (std::vector{Cmd::Refresh, Cmd::Refresh}));

  // An unknown game keeps the last one, but missing specs erase the old ones, so "720p" is gone.
  set_engine_presence(m, true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(presence(), ctx("recording", "Apex", std::nullopt, "Cut 1"));
  set_engine_presence(m, false, false, std::nullopt, std::nullopt);  // stopped: the game goes too
  EXPECT_EQ(presence(), ctx("idle", std::nullopt, std::nullopt, "Cut 1"));

  set_presence_mode(m, "editing", "Cut 2");
  // Even a stopped engine's game is stored if it has a name. The mode stays editing, because a
  // stopped engine does not take it from the page.
  set_engine_presence(m, false, false, "Apex", std::nullopt);
  EXPECT_EQ(presence(), ctx("editing", "Apex", std::nullopt, "Cut 2"));
  // Leaving the editor without a project name also forgets "Cut 2".
  set_presence_mode(m, "idle", std::nullopt);
  EXPECT_EQ(presence(), ctx("idle", "Apex"));
  // There were five calls since the queue was last looked at, each with a change, and five
  // commands are expected.
  EXPECT_EQ(rig.sent(), (std::vector{Cmd::Refresh, Cmd::Refresh, Cmd::Refresh, Cmd::Refresh, Cmd::Refresh}));
}

TEST_F(Setters, SameGameTwiceWakesTheWorkerOnce) {
  set_presence_game(m, "Apex");
  set_presence_game(m, "Apex");
  // Going from "Apex" to no game is a change and wakes the worker; repeating it is not. Four calls
  // thus give two commands.
  set_presence_game(m, std::nullopt);
  set_presence_game(m, std::nullopt);
  EXPECT_EQ(presence().game, std::nullopt);
  EXPECT_EQ(rig.sent(), (std::vector{Cmd::Refresh, Cmd::Refresh}));
}

TEST(EngineSpecs, NamesResolutionRateAndEncoderFamily) {
  settings::ReplayConfig config;
  struct Case {
    settings::ResolutionPreset resolution;
    settings::FrameratePreset rate;
    // The family is looked for in this name with regard to case: "NVIDIA NVENC (H.264)" gives
    // NVENC, but "nvenc" ends as GPU, like an empty or unknown name.
    const char* encoder;
    const char* expected;
  } cases[] = {
      {settings::ResolutionPreset::P1080, settings::FrameratePreset::Fps60, "NVIDIA NVENC (H.264)", "1080p • 60 FPS • NVENC"},
      {settings::ResolutionPreset::P4K, settings::FrameratePreset::Fps120, "AMD AMF VCE (H.264)", "4K • 120 FPS • AMF"},
      {settings::ResolutionPreset::Native, settings::FrameratePreset::Fps30, "nvenc", "Native • 30 FPS • GPU"},
      {settings::ResolutionPreset::P720, settings::FrameratePreset::Fps30, "", "720p • 30 FPS • GPU"},
      {settings::ResolutionPreset::P1440, settings::FrameratePreset::Fps60, "x", "1440p • 60 FPS • GPU"},
  };
  for (const auto& c : cases) {
    config.resolution = c.resolution;
    config.framerate = c.rate;
    EXPECT_EQ(engine_specs(config, c.encoder), c.expected);
  }
}

}  // namespace
}  // namespace orvex::discord
