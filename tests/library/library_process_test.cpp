// The library commands of the real binary through the http host: a rendered edit and a
// font whose bytes arrive as a form part (curl -F) or as a JSON array, the font cap, and
// a clip shared with the real curl to local HTTP servers named by the hosts' settings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "library/upload_server.hpp"
#include "process/harness.hpp"
#include "support/files.hpp"

namespace orvex::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

// How a WebM file (its EBML header) and an MP4 file (its first box, "ftyp") begin.
const std::string kWebmHead("\x1A\x45\xDF\xA3", 4);
const std::string kMp4Head("\0\0\0\x18" "ftypisom", 12);

HttpResponse invoke_form(AppProcess& app, const std::string& command, const std::string& args, const fs::path& bytes) {
  return curl({"-H", "X-Orvex-Token: " + app.run_file().value("token", ""), "--form-string", "args=" + args, "-F",
               "bytes=@" + bytes.string(), app.origin() + "/invoke/" + command},
              std::chrono::seconds(120));
}

TEST(LibraryCommands, BytesArriveAsAFormPartWithinTheCap) {
  AppProcess app({.args = {"--skip-update"}});
  const auto render = app.sandbox() / "render.webm";
  const std::string webm = kWebmHead + pattern(100'000);
  std::ofstream(render, std::ios::binary) << webm;
  auto saved = invoke_form(app, "save_rendered_edit", R"({"projectName":"cut; one","extension":"webm"})", render);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read_file(json::parse(saved.body).get<std::string>()), webm);

  const std::string mp4 = kMp4Head + pattern(1000);
  std::vector<int> numbers;
  for (unsigned char c : mp4) numbers.push_back(c);
  // Bytes written as a JSON array of numbers are no form's part: refused, nothing written.
  auto as_array = app.invoke("save_rendered_edit", {{"bytes", numbers}, {"projectName", "array"}, {"extension", "mp4"}});
  EXPECT_EQ(as_array.status, 400) << as_array.body;
  EXPECT_EQ(as_array.body, "invalid args `bytes` for command `save_rendered_edit`: invalid type: sequence, expected bytes "
                           "(a part of a posted form)");

  auto font = invoke_form(app, "import_custom_font", R"({"fileName":"Form Font.ttf"})", render);
  ASSERT_EQ(font.status, 200) << font.body;
  EXPECT_EQ(json::parse(font.body)["size_bytes"], webm.size());
  const auto big = app.sandbox() / "big.ttf";
  std::ofstream(big, std::ios::binary) << std::string(26'214'401, 'x');
  auto refused = invoke_form(app, "import_custom_font", R"({"fileName":"big.ttf"})", big);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Font file exceeds 25 MB limit");
}

bool holds_hidden_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(".")) return true;
  return false;
}

// SIGTERM while a large rendered edit is being written: the program ends once the file is
// whole, and the page's call gets its answer (the path) before it does.
TEST(LibraryCommands, SigtermDuringARendersSaveAnswersTheCaller) {
  AppProcess app({.args = {"--skip-update"}});
  const auto render = app.sandbox() / "render.webm";
  constexpr std::size_t kSize = std::size_t{192} << 20;
  std::ofstream(render, std::ios::binary) << kWebmHead;
  fs::resize_file(render, kSize);
  const auto folder = app.sandbox() / "renders";
  fs::create_directories(folder);
  const std::string args = json{{"projectName", "long"}, {"extension", "webm"}, {"outputDirectory", folder.string()}}.dump();
  auto saving = std::async(std::launch::async, [&] { return invoke_form(app, "save_rendered_edit", args, render); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!holds_hidden_file(folder) && std::chrono::steady_clock::now() < deadline &&
         saving.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
  }
  ASSERT_TRUE(holds_hidden_file(folder)) << "the save never began writing";
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  auto saved = saving.get();
  ASSERT_EQ(saved.status, 200) << saved.body;
  const fs::path path = json::parse(saved.body).get<std::string>();
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_EQ(fs::file_size(path), kSize);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
}

TEST(LibraryCommands, AClipIsSharedThroughTheConfiguredHosts) {
  std::array<UploadServer, 3> hosts;
  AppProcess app({.args = {"--skip-update"},
                  .env = {{"ORVEX_SHARE_HOST_A", hosts[0].base()},
                          {"ORVEX_SHARE_HOST_B", hosts[1].base()},
                          {"ORVEX_SHARE_HOST_C", hosts[2].base()}}});
  fs::path clips = json::parse(app.invoke("list_saved_clips").body)["folder_path"].get<std::string>();
  fs::create_directories(clips);
  std::ofstream(clips / "Clip_30s.mp4", std::ios::binary) << pattern(5000);
  hosts[0].answer(500, "");
  hosts[1].answer(200, "https://b.example/shared.mp4\n");

  auto shared = app.invoke("upload_clip_for_sharing", {{"path", (clips / "Clip_30s.mp4").string()}});
  EXPECT_EQ(shared.status, 200);
  EXPECT_EQ(json::parse(shared.body), "https://b.example/shared.mp4");
  ASSERT_EQ(hosts[1].requests().size(), 1u);
  EXPECT_EQ(multipart_field(hosts[1].requests()[0], "fileToUpload"), pattern(5000));
  EXPECT_TRUE(hosts[2].requests().empty());

  const auto outside = app.sandbox() / "outside.mp4";
  std::ofstream(outside) << "x";
  auto refused = app.invoke("upload_clip_for_sharing", {{"path", outside.string()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Clip file not found on disk");
}

}  // namespace
}  // namespace orvex::test
