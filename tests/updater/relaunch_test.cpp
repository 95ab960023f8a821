// Starting the updated copy through the process stand-in: the program runs with exactly the
// arguments given, and a program that cannot run is an error the caller sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "updater/update_fixture.hpp"

namespace orvex::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct StartProcess : ::testing::Test {
  orvex::test::TempDir temp{"orvex-start-test"};
  const fs::path& dir = temp.path;
};

TEST_F(StartProcess, RunsTheProgramWithExactlyTheGivenArguments) {
  const auto script = dir / "child.sh";
  test::write_file(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::vector<std::string> args{"--just-updated"};
  ASSERT_TRUE(start_process(script, args));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(script.string() + ".args"); }, 30s, 10ms));
  EXPECT_EQ(test::read_file(script.string() + ".args"), "1|--just-updated|");
}

TEST_F(StartProcess, AProgramThatCannotRunIsAnError) {
  const auto not_executable = dir / "data.bin";
  test::write_file(not_executable, "\x7f" "ELF but not really");
  for (const auto& program : {dir / "missing", not_executable, dir}) {
    const auto started = start_process(program, {});
    EXPECT_FALSE(started) << program;
  }
}

}  // namespace
}  // namespace orvex::platform
