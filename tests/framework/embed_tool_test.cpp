// The embed tool with a manifest: a missing part or a file no manifest lists stops the
// build with a message naming it; a complete folder is embedded. A joined script's parts
// share one global scope: a name declared twice and a callIfPresent hook that nothing
// declares (and the list of hooks still to come does not name) stop the build too.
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

// Each case: the second part of main.js (the first declares `shown` and calls the hook
// `later`), the list of hooks still to come, and the message expected (empty: it builds).
TEST_F(EmbedManifest, ChecksTheJoinedScriptsGlobalScope) {
  struct Case {
    std::string part;
    std::string to_come;
    std::string message;
  };
  const std::string first =
      "// Page part one.\nconst shown = /[\"'`{]/.test(\"function fake() {\");\n"
      "const { alpha, beta: renamed, gamma = delta } = source;\nlet one = 1, two = { three: 3 }, four;\n"
      "function run() { const inner = 1; function nested() {} callIfPresent(\"later\", `${inner}}`); }\n";
  const Case cases[] = {
      {"function later() {}\nconst text = `a ${`b ${{}}`} function shown() {}`; // const shown\n", "", ""},
      {"const later = 1; function after() { return later / 2 / 1; }\n", "", "declared with const"},
      {"/* nothing here */\n", "later\n", ""},
      {"/* nothing here */\n", "", "callIfPresent(\"later\") at main/one.js:5 calls a function no part declares"},
      {"function later() {}\n", "# still missing\nlater  # the next page\n", "later is declared now at main/two.js:1"},
      {"function later() {}\n", "gone\n", "lists gone, which no script calls"},
      {"function later() {}\nfunction shown() {}\n", "", "shown is declared twice at top level: main/one.js:2 and main/two.js:2"},
      {"function later() {}\nvar renamed;\n", "", "renamed is declared twice"},
      {"function later() {}\nclass four {}\n", "", "four is declared twice"},
      {"function later() {}\nasync function run() {}\n", "", "run is declared twice at top level: main/one.js:5"},
      {"function later() {}\nconst name = \"later\";\ncallIfPresent(name);\n", "", "is not given its hook's name"},
  };
  const std::string manifest = "main.js\n  main/one.js\n  main/two.js\n";
  write(dir_ / "ui/main/one.js", first);
  fs::remove(dir_ / "ui/main/boot.js");
  fs::remove(dir_ / "ui/shared/a.js");
  for (const auto& c : cases) {
    write(dir_ / "ui/main/two.js", c.part);
    write(dir_ / "ui/hooks-to-come.txt", c.to_come);
    const auto run = embed(manifest);
    EXPECT_EQ(run.code, c.message.empty() ? 0 : 1) << c.part << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.part << run.output;
    fs::remove(dir_ / "out.cpp");
  }
}

}  // namespace
