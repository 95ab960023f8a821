// The clip profile kept between runs: what its file holds is taken only when it reads as a
// profile the engine accepts, and of many profiles kept one after another the file ends
// with the last, whatever order the blocking pool's threads write in.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "app/clip_profile_store.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvex::app {
namespace {

using settings::ReplayConfig;

std::string kept_text(const std::string& resolution, int bitrate, int buffer) {
  return R"({"resolution":")" + resolution + R"(","framerate":"Fps60","bitrate_mbps":)" + std::to_string(bitrate) +
         R"(,"buffer_duration_secs":)" + std::to_string(buffer) +
         R"(,"preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"}})";
}

TEST(KeptClipProfile, AFileIsTakenOnlyWhenItHoldsAProfileTheEngineAccepts) {
  test::TempDir dir("orvex-kept-profile");
  runtime::Runtime rt({.workers = 1, .name = "kept-profile"});
  const auto file = dir.path / "Tarnwick" / "clip_profile.json";
  ClipProfileStore store(file, rt);
  ReplayConfig p720;
  p720.resolution = settings::ResolutionPreset::P720;
  p720.buffer_duration_secs = 45;
  const struct {
    const char* label;
    std::optional<std::string> text;  // none: no file
    std::optional<ReplayConfig> loaded;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"not JSON", R"({"resolution":)", std::nullopt},
      {"not a profile", R"({"resolution":"P720"})", std::nullopt},
      {"a bit rate the engine refuses", kept_text("P720", 3, 45), std::nullopt},
      {"a profile", kept_text("P720", 20, 45), p720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(file);
    if (c.text) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << *c.text;
    }
    EXPECT_EQ(store.load(), c.loaded);
  }
}

TEST(KeptClipProfile, OfManyProfilesKeptTheFileEndsWithTheLast) {
  test::TempDir dir("orvex-kept-profile");
  runtime::Runtime rt({.workers = 1, .name = "kept-profile"});
  ClipProfileStore store(dir.path / "Tarnwick" / "clip_profile.json", rt);
  ReplayConfig config;
  for (std::uint32_t mbps = 5; mbps <= 50; ++mbps) {
    config.bitrate_mbps = mbps;
    store.keep(config);
  }
  ASSERT_TRUE(test::eventually([&] { return store.load() == config; }));
  rt.shutdown();  // the writes still under way end
  EXPECT_EQ(store.load(), config);
}

}  // namespace
}  // namespace orvex::app
