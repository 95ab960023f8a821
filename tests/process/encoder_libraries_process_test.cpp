// A copy of the executable alone keeps its GPU encoder libraries: they are written out of
// the program into a fresh content cache and load on the desktop's NVIDIA adapter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json simctl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVEX_SIMCTL, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv, {.timeout = 10s});
  EXPECT_TRUE(result && result->exit_code.has_value()) << (result ? result->err : result.error());
  if (!result) return json();
  return json::parse(result->out, nullptr, false);
}

TEST(EncoderLibraries, ACopiedProgramWritesItsEncoderLibrariesToAFreshCacheAndLoadsThem) {
  const fs::path cache = fs::temp_directory_path() / ("orvex-fresh-cache-" + std::to_string(getpid()));
  fs::remove_all(cache);
  AppProcess app({.args = {"--skip-update"}, .env = {{"ORVEX_CONTENT_CACHE", cache.string()}}, .copy_as = "orvex"});
  // The executable alone in its folder.
  ASSERT_EQ(std::distance(fs::directory_iterator(app.exe().parent_path()), fs::directory_iterator()), 1);
  const auto socket = app.run_file().value("control_socket", json()).get<std::string>();

  // The default desktop has an NVIDIA adapter and no AMD one.
  auto nvenc = simctl(socket, {"load_library", "name=nvEncodeAPI64.dll"});
  ASSERT_EQ(nvenc["ok"], true) << nvenc;
  EXPECT_EQ(nvenc["loaded"], true) << nvenc;
  const fs::path folder = nvenc.value("folder", "");
  EXPECT_EQ(folder.parent_path(), cache);
  EXPECT_TRUE(fs::is_regular_file(folder / "nvEncodeAPI64.dll"));
  EXPECT_TRUE(fs::is_regular_file(folder / "amfrt64.dll"));

  auto amf = simctl(socket, {"load_library", "name=amfrt64.dll"});
  EXPECT_EQ(amf, (json{{"ok", true}, {"loaded", false}, {"error", "The specified module could not be found. (0x8007007E)"}}));
  EXPECT_NE(app.out().find("GPU encoder libraries in " + folder.string()), std::string::npos) << app.out();
  fs::remove_all(cache);
}

}  // namespace
}  // namespace orvex::test
