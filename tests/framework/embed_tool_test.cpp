// The embed tool with a manifest: a missing part or a file no manifest lists stops the
// build with a message naming it; a complete folder is embedded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int code = -1;
  std::string output;
};

ToolRun run_tool(const fs::path& root, const fs::path& manifest, const fs::path& out) {
  const std::string command = std::string(ORVEX_EMBED_TOOL) + " '" + out.string() + "' ns fn '" + root.string() +
                              "' --manifest '" + manifest.string() + "' 2>&1";
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class EmbedManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvex-embed-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    write(dir_ / "ui/shared/a.js", "var a;\n");
    write(dir_ / "ui/main/boot.js", "boot();");
    write(dir_ / "ui/.hidden", "ignored");
  }
  void TearDown() override { fs::remove_all(dir_); }

  ToolRun embed(const std::string& manifest) {
    write(dir_ / "ui/manifest.txt", manifest);
    return run_tool(dir_ / "ui", dir_ / "ui/manifest.txt", dir_ / "out.cpp");
  }

  fs::path dir_;
};

TEST_F(EmbedManifest, RefusesAMissingOrUnlistedPartAndEmbedsACompleteFolder) {
  struct Case {
    std::string manifest;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"main.js\n  shared/a.js\n  main/boot.js\n", 0, ""},
      {"# pages\nmain.js\n  shared/a.js\n  main/boot.js\n  main/gone.js\n", 1, "missing part main/gone.js of main.js"},
      {"main.js\n  main/boot.js\n", 1, "no manifest lists shared/a.js"},
      {"main.js\n", 1, "no parts for main.js"},
      {"main.js\n  shared/a.js\nmain.js\n  main/boot.js\n", 1, "listed twice: main.js"},
  };
  for (const auto& c : cases) {
    const auto run = embed(c.manifest);
    EXPECT_EQ(run.code, c.code) << c.manifest << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(fs::exists(dir_ / "out.cpp"), c.code == 0) << c.manifest;
    fs::remove(dir_ / "out.cpp");
  }
}

}  // namespace
