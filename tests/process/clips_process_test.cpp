// The clip commands of the real binary, called with curl through the http host: a trim of
// an ffmpeg-made clip in the default clips folder, the listing that then shows both, the
// trimmed clip's bytes, and a path outside the clips folders refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ClipCommands, TrimListReadAndRefuseThroughTheHttpHost) {
  AppProcess app({.args = {"--skip-update"}});
  auto listed = app.invoke("list_saved_clips");
  ASSERT_EQ(listed.status, 200) << listed.body;
  fs::path clips = json::parse(listed.body)["folder_path"].get<std::string>();
  fs::create_directories(clips);
  auto source = clips / "Replay_1.mp4";
  auto made = run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-t",
                           "3", "-c:v", "libx264", "-g", "30", source.string()});
  ASSERT_TRUE(made.has_value() && made->ok());

  auto trimmed = app.invoke("export_trimmed_clip",
                            {{"sourcePath", source.string()}, {"startSec", 1.2}, {"endSec", 2.5}, {"projectName", "cut"}});
  ASSERT_EQ(trimmed.status, 200) << trimmed.body;
  fs::path out = json::parse(trimmed.body).get<std::string>();
  EXPECT_EQ(out.parent_path(), clips);
  auto probed = run_command({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets",
                             "-of", "csv=p=0", out.string()});
  ASSERT_TRUE(probed.has_value() && probed->ok());
  EXPECT_EQ(probed->out, "46\n");  // the key frame at 1 s up to the frame starting at 2.5 s

  auto library = json::parse(app.invoke("list_saved_clips").body);
  ASSERT_EQ(library["clips"].size(), 2u);
  for (const auto& clip : library["clips"]) {
    EXPECT_EQ(clip["width"], 160);
    EXPECT_EQ(clip["height"], 120);
    EXPECT_EQ(clip["fps"], 30);
  }

  auto bytes = app.invoke("read_clip_file_bytes", {{"filePath", out.string()}});
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body.size(), fs::file_size(out));
  auto outside = app.sandbox() / "outside.mp4";
  fs::copy_file(out, outside);
  auto refused = app.invoke("read_clip_file_bytes", {{"filePath", outside.string()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Clip file not found: " + outside.string());
  EXPECT_EQ(app.invoke("delete_saved_clip", {{"path", outside.string()}}).body, "Refusing to delete non-video file");
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace orvex::test
