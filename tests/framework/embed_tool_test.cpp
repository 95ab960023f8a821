// The embed tool with a manifest: a missing part or a file no manifest lists stops the
// build with a message naming it; a complete folder is embedded. A joined script's parts
// share one global scope: a name declared twice, a feature part's name that neither carries
// its prefix nor stands on its "Provides:" list, a feature part without a "Prefix:" line,
// prose in a "Provides:" list, and a call by name through callIfPresent stop the build too.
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
    write(dir_ / "ui/main/boot.js", "// The page's boot. Prefix: boot.\nboot();");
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

// Each case: the second part of main.js (the first declares `shown` and more, and calls
// `later`), where it sits, and the message expected (empty: it builds). A feature part's
// names carry its header's prefix or stand on its "Provides:" list, which holds names
// alone; shared/ parts are free.
TEST_F(EmbedManifest, ChecksTheJoinedScriptsGlobalScope) {
  struct Case {
    std::string part;
    std::string message;
    std::string where = "main/two.js";
  };
  const std::string header = "// Part two. Prefix: two. Provides: later.\n";
  const std::string first =
      "// Page part one. Prefix: one.\n// Provides: shown, alpha, renamed, gamma, one, two, four, run.\n"
      "const shown = /[\"'`{]/.test(\"function fake() {\");\n"
      "const { alpha, beta: renamed, gamma = delta } = source;\nlet one = 1, two = { three: 3 }, four;\n"
      "function run() { const inner = 1; function nested() {} later(`${inner}}`); }\n";
  const Case cases[] = {
      {header + "function later() {}\nconst twoText = `a ${`b ${{}}`} function shown() {}`; // const shown\n", ""},
      {header + "function later() {}\nfunction shown() {}\n", "shown is declared twice at top level: main/one.js:3 and main/two.js:3"},
      {header + "var renamed;\n", "renamed is declared twice"},
      {header + "class four {}\n", "four is declared twice"},
      {header + "async function run() {}\n", "run is declared twice at top level: main/one.js:6"},
      {header + "function twoFine() {}\nconst TWO_LIMIT = 3;\nlet _twoCount = 0, later;\n", ""},
      {header + "function helper() {}\n", "helper at main/two.js:2 carries none of its part's prefixes"},
      {header + "const TWOLIMIT = 3, two_x = 1;\n", "TWOLIMIT at main/two.js:2 carries none"},
      {header + "const twoX = 1;\nfunction two() {}\n", "two is declared twice"},
      {"// Part two. Prefix: two.\n// Provides: later. Needs: helper.\nfunction helper() {}\n", "helper at main/two.js:3 carries none"},
      {header + "function later() {}\n// Provides: helper.\nfunction helper() {}\n", "helper at main/two.js:4 carries none"},
      {"function helper() {}\n", "main/two.js has no \"Prefix:\" line in its header"},
      {"// Part two, with no prefix.\n// Provides: later.\nfunction later() {}\n", "main/two.js has no \"Prefix:\" line"},
      {"// Part two. Prefix: two.\n// Provides: later,\n// helper.\nfunction later() {}\nfunction helper() {}\n", ""},
      {"// Part two. Prefix: two.\n// Provides: later (drawn on the stage).\nfunction later() {}\nfunction stage() {}\n",
       "main/two.js:2: its \"Provides:\" list holds \"later (drawn on the stage)\""},
      {"// Part two. Prefix: two.\n// Provides: later and helper.\nfunction later() {}\nfunction helper() {}\n",
       "main/two.js:2: its \"Provides:\" list holds \"later and helper\""},
      {"// Part two. Prefix: two.\n// Provides: later,\n// the canvas, helper.\nfunction canvas() {}\n",
       "main/two.js:3: its \"Provides:\" list holds \"the canvas\""},
      {"function helper() {}\n", "", "shared/two.js"},
      {header + "function later() {}\ncallIfPresent(\"later\");\n", "callIfPresent at main/two.js:3: call the function directly"},
      {header + "function later() {}\nconst name = \"later\";\nwindow.callIfPresent(name);\n", "callIfPresent at main/two.js:4"},
  };
  write(dir_ / "ui/main/one.js", first);
  fs::remove(dir_ / "ui/main/boot.js");
  fs::remove(dir_ / "ui/shared/a.js");
  for (const auto& c : cases) {
    write(dir_ / "ui" / c.where, c.part);
    const auto run = embed("main.js\n  main/one.js\n  " + c.where + "\n");
    EXPECT_EQ(run.code, c.message.empty() ? 0 : 1) << c.part << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.part << run.output;
    fs::remove(dir_ / "out.cpp");
    fs::remove(dir_ / "ui" / c.where);
  }
}

}  // namespace
