/*
 * A table of argument lists and executable paths is run through the launch mode parser. A known
 * flag decides first, the earliest one winning, and only without one does the executable's name
 * count. Each row is independent, so a new rule needs just a new row.
 */
#include "app/launch_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::app {
namespace {

struct Case {
  std::vector<std::string> args;
  // Empty when the executable's path is unknown.
  std::optional<std::filesystem::path> exe;
  LaunchMode want;
};

TEST(ParseLaunchMode, FirstFlagWinsThenTheExecutableName) {
  const std::filesystem::path plain = "/opt/Orvex/Orvex.exe";
  // In the row with "x", that word is skipped and --just-updated wins over the later --setup.
  // Names match without regard to case: a leading "orvexsetup" or a "-setup" part means Setup,
  // while a bare "setup.exe" does not.
  const std::vector<Case> cases = {
      {{"--foo", "--setup", "--uninstall"}, plain, LaunchMode::Setup},
      {{"--uninstall", "--setup"}, plain, LaunchMode::Uninstall},
      {{"--skip-update"}, plain, LaunchMode::SkipUpdate},
      {{"--just-updated"}, plain, LaunchMode::SkipUpdate},
      {{"x", "--just-updated", "--setup"}, plain, LaunchMode::SkipUpdate},
      // Not flags: the name decides.
      {{"--Setup", "--setup=1", " --setup"}, plain, LaunchMode::Normal},
      {{"--Setup"}, "/d/OrvexSetup.exe", LaunchMode::Setup},
      {{}, "/d/OrvexSetup.exe", LaunchMode::Setup},
      {{}, "/d/orvexsetup2.exe", LaunchMode::Setup},
      {{}, "/d/Orvex-Setup-0.2.1.exe", LaunchMode::Setup},
      {{}, "/d/ORVEXSETUP", LaunchMode::Setup},
      {{}, "/d/my-setup", LaunchMode::Setup},
      {{}, "/d/Orvex.exe", LaunchMode::Normal},
      {{}, "/d/setup.exe", LaunchMode::Normal},
      {{}, "/d/MySetup.exe", LaunchMode::Normal},
      {{}, "/d/orvexsetu", LaunchMode::Normal},
      {{}, "/d/xorvexsetup.exe", LaunchMode::Normal},
      // No path, no file name, or a name that is not UTF-8.
      {{}, std::nullopt, LaunchMode::Normal},
      {{}, "/", LaunchMode::Normal},
      {{}, "/d/orvexsetup\xff.exe", LaunchMode::Normal},
      {{}, "/d/\xc3\xa9-setup", LaunchMode::Setup},
  };
  for (const auto& c : cases) {
    // A mismatch prints the path and argument count, since the rows have no labels.
    EXPECT_EQ(parse_launch_mode(c.args, c.exe), c.want)
        << (c.exe ? c.exe->string() : "(no exe)") << " args " << c.args.size();
  }
}

}  // namespace
}  // namespace orvex::app
