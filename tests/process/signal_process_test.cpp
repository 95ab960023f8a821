// The real binary ended by a signal, as a service manager or a terminal ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "process/harness.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Signals, SigtermAndSigintEndTheProgramAsClosingMainDoes) {
  for (const int signal : {SIGTERM, SIGINT}) {
    AppProcess app({.args = {"--skip-update"}});
    const auto run_file = app.sandbox() / "run" / "orvex-run.json";
    const auto socket = app.run_file().value("control_socket", std::string());
    ASSERT_FALSE(socket.empty()) << signal;
    ASSERT_TRUE(fs::exists(run_file)) << signal;
    ASSERT_TRUE(fs::exists(socket)) << signal;
    ASSERT_EQ(kill(app.pid(), signal), 0);
    EXPECT_EQ(app.wait_exit(10s), 0) << signal;
    EXPECT_FALSE(fs::exists(run_file)) << signal;
    EXPECT_FALSE(fs::exists(socket)) << signal;
  }
}

}  // namespace
}  // namespace orvex::test
