// The self-update flow against the test HTTPS server, on a stand-in executable in a
// temporary folder: each outcome's status, files and progress events.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/command_table.hpp"
#include "replay/log_capture.hpp"
#include "runtime/log_targets.hpp"
#include "updater/commands.hpp"
#include "updater/flow.hpp"
#include "updater/transfer.hpp"
#include "updater/update_fixture.hpp"

namespace orvex::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Stages = std::vector<std::pair<std::string, int>>;

// The update runs on real files in the fixture's folder and over real HTTPS, while starting the
// program and the uninstall entry are replaced by callbacks in `env`. A test changes `env` or the
// offer first and then calls check(), which reads both as they are at that moment.
struct Flow : test::UpdateFixture {
  // The two contents differ in size and filler, so a swap, a missing swap and a restored file can
  // be told apart by comparing bytes.
  const std::string old_exe = test::executable_bytes(5000, 'o');
  const std::string new_exe = test::executable_bytes(300000, 'n');
  fs::path exe = dir / "Orvex.exe";
  std::vector<std::vector<std::string>> started;
  // When set, the start callback returns this text as its error; when empty, starting succeeds.
  std::optional<std::string> start_fails;
  UpdateEnvironment env;
  test::LogCapture log_capture;

  Flow() {
    test::write_file(exe, old_exe);
    // Sets a distinctive mode, 0750, so the swap test can tell whether the new file took over the
    // old one's permissions.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    server.route("/orvex-0.3.0", {.body = new_exe});
    env.current_version = "0.2.1";
    env.host = server.host();
    // The client is given the test authority's certificate, which the HTTPS server's own
    // certificate is checked against.
    env.http = make_http_get({"OrvexUpdater/0.2.1", test::test_certificates().ca.string()});
    env.exe = exe;
    // Records the program followed by its arguments before deciding the outcome, so a start that
    // fails still counts as one attempt in `started`.
    env.start = [this](const fs::path& program, std::span<const std::string> args) -> std::expected<void, std::string> {
      std::vector<std::string> call{program.string()};
      call.insert(call.end(), args.begin(), args.end());
      started.push_back(call);
      if (start_fails) return std::unexpected(*start_fails);
      return {};
    };
    // By default the executable counts as not installed and the uninstall entry goes nowhere; the
    // test of the installed copy replaces both callbacks.
    env.is_install_dir = [](const fs::path&) { return false; };
    env.write_uninstall_entry = [](const fs::path&, std::string_view) {};
  }

  // Calling this again replaces the manifest served so far, which is how the tables below offer a
  // new one in each round.
  void offer(const std::string& version, const std::string& url, const std::string& sha) {
    server.route("/updates/latest.json",
                 {.body = nlohmann::json{{"version", version}, {"exe_url", url}, {"exe_sha256", sha}}.dump()});
  }
  // The blanks around the address are deliberate: tests using this offer also check that the flow
  // trims it before downloading.
  void offer_new(std::string sha = "") { offer("0.3.0", " " + server.url("/orvex-0.3.0") + " ", sha); }

  UpdateCheckResult check() { return check_and_apply_update(*app, env); }
  // The suffix is added to the whole file name, giving Orvex.exe.new and Orvex.exe.old; the .exe
  // extension is not replaced.
  bool exists(const std::string& suffix) const { return fs::exists(exe.string() + suffix); }
  std::size_t downloads() const {
    std::size_t n = 0;
    // The space after the path ends the request target, so a longer path with the same beginning
    // is not counted. The comparison adds 1 when true and 0 when false.
    for (const auto& r : server.requests()) n += r.starts_with("GET /orvex-0.3.0 ");
    return n;
  }
  // Needs at least one progress event, as back() on an empty list is undefined; the tests call it
  // after check().
  nlohmann::json last() const { return progress().back(); }
  // The updater's log lines: level letter and text.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& line : log_capture.lines())
      if (line.target == log::target::updater)
        out.push_back((line.level == log::Level::Error ? "E " : line.level == log::Level::Warn ? "W " : "I ") +
                      line.message);
    return out;
  }
  // The stage names in order, a run of equal names counted once.
  std::vector<std::string> stage_names() const {
    // The download reports many percentages under one stage name; folding them keeps the expected
    // list independent of how the data was split into chunks.
    std::vector<std::string> out;
    for (const auto& [stage, percent] : stages())
      if (out.empty() || out.back() != stage) out.push_back(stage);
    return out;
  }
  // Covers the executable, the staged file and the start, but not the .old file.
  void expect_untouched() {
    EXPECT_EQ(test::read_file(exe), old_exe);
    EXPECT_FALSE(exists(".new"));
    EXPECT_TRUE(started.empty());
  }
};

TEST_F(Flow, ANewerVersionIsDownloadedVerifiedSwappedAndStarted) {
  // The digest is offered in upper case with a blank before it and a tab after, so the comparison
  // must ignore both case and surrounding white space.
  offer_new(" " + [&] {
    auto upper = test::sha256_hex(new_exe);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    return upper;
  }() + "\t");
  const auto result = check();
  EXPECT_EQ(nlohmann::ordered_json(update_check_result_json(result)).dump(),
            R"({"updated":true,"current_version":"0.2.1","latest_version":"0.3.0","status":"updated"})");
  // Compared inside EXPECT_TRUE so that a failure does not print both large contents.
  EXPECT_TRUE(test::read_file(exe) == new_exe);
  // The previous version stays beside the new one after a successful start; a later check removes
  // it, as the next test shows.
  EXPECT_EQ(test::read_file(exe.string() + ".old"), old_exe);
  EXPECT_FALSE(exists(".new"));
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{exe.string(), "--just-updated"}}));
  EXPECT_EQ(stage_names(),
            (std::vector<std::string>{"checking", "downloading", "verifying", "installing", "restarting"}));
  // The list reads checking (-1, no percentage), downloading 4, further downloading steps up to
  // 92, then verifying 94, installing 98 and restarting 100. The loop covers the downloading steps
  // after the first, from index 2 to size - 4, and wants each strictly above the one before.
  // Writing i + 3 < size avoids the wrap-around that size - 3 would give on a short list.
  const auto s = stages();
  for (std::size_t i = 2; i + 3 < s.size(); ++i) EXPECT_GT(s[i].second, s[i - 1].second) << i;
  EXPECT_EQ(s[s.size() - 4].second, 92);
  EXPECT_EQ((std::vector{s[1].second, s[s.size() - 3].second, s[s.size() - 2].second, s.back().second}),
            (std::vector{4, 94, 98, 100}));
  const auto events = progress();
  EXPECT_EQ(events[0]["title"], "Checking for updates…");
  EXPECT_EQ(events[0]["detail"], "v0.2.1 • " + server.host());
  EXPECT_EQ(events[1]["title"], "Downloading Orvex v0.3.0…");
  EXPECT_EQ(events[1]["detail"], "Connecting to update server…");
  EXPECT_EQ(events[events.size() - 3]["detail"], "Checking SHA-256 integrity for v0.3.0");
  EXPECT_EQ(events[events.size() - 2]["title"], "Installing Orvex v0.3.0…");
  EXPECT_EQ(last()["title"], "Updated to v0.3.0!");
  EXPECT_EQ(last()["detail"], "Relaunching Orvex Studio…");
}

// Four ways to have nothing to install: the same version, the same numbers with a prefix and
// suffix, an older version, and a newer version whose address is blank.
TEST_F(Flow, NothingNewerMeansUpToDateWithoutADownload) {
  struct Case {
    std::string version;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{"0.2.1", "https://x/e"},
                                         {"v0.2.1-hotfix", "https://x/e"},
                                         {"0.1.9", "https://x/e"},
                                         {"0.3.0", "  "}}) {
    // Progress events pile up over the rounds, so each round looks at what was added after this
    // count.
    const auto before = progress().size();
    // Planted again in every round to show that a leftover from an earlier update is removed even
    // when no new one follows.
    test::write_file(exe.string() + ".old", "left over");
    offer(c.version, c.url, "ab");
    const auto result = check();
    EXPECT_EQ(result.status, "up_to_date") << c.version;
    EXPECT_FALSE(result.updated);
    // The answer repeats the manifest's text unchanged: v0.2.1-hotfix is compared as 0.2.1 but
    // reported in full.
    EXPECT_EQ(result.latest_version, c.version);
    EXPECT_FALSE(exists(".old")) << "leftovers go first";
    const auto events = progress();
    ASSERT_EQ(events.size(), before + 2) << c.version;
    EXPECT_EQ(events[before + 1], (nlohmann::json{{"stage", "uptodate"},
                                                  {"title", "Up to date"},
                                                  {"detail", "Orvex v0.2.1 • Starting Studio…"},
                                                  {"percent", 100}}));
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(logs().empty());
  expect_untouched();
}

// The 404 row has to come first: it relies on no manifest being served yet, and a route set by a
// later row stays in place for the rest of the test.
TEST_F(Flow, AnUnreachableOrBrokenManifestLeavesEverythingAlone) {
  struct Case {
    std::optional<test::Route> manifest;
    std::string status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "offline", "v0.2.1 • Offline mode"},  // the server answers 404
           {test::Route{.body = "{}"}, "manifest_error", "v0.2.1"},
           {test::Route{.body = R"({"version":"0.3.0")"}, "manifest_error", "v0.2.1"},
       }) {
    const auto before = progress().size();
    if (c.manifest) server.route("/updates/latest.json", *c.manifest);
    const auto result = check();
    EXPECT_EQ(result.status, c.status);
    // With no readable manifest the running version is reported as the latest, even for the
    // cut-off JSON that mentions 0.3.0.
    EXPECT_EQ(result.latest_version, "0.2.1");
    const auto events = progress();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_TRUE(events[before]["percent"].is_null());
    EXPECT_EQ(events[before + 1], (nlohmann::json{
                                      {"stage", "ready"}, {"title", "Starting Orvex…"}, {"detail", c.detail}, {"percent", 100}}));
  }
  const auto lines = logs();
  // Each round logs one warning, so the lines match the rows by index. A parse error's text comes
  // from the JSON library, so just its beginning is compared.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "W Update check skipped (offline/unreachable): Update server returned HTTP 404");
  EXPECT_EQ(lines[1], "W Invalid update manifest JSON: missing field `version`");
  EXPECT_TRUE(lines[2].starts_with("W Invalid update manifest JSON: [json.exception.parse_error")) << lines[2];
  expect_untouched();
}

TEST_F(Flow, ASilentUpdateServerIsTakenAsOffline) {
  // The head arrives after 9 s, 3 s past the limit, so the newer version it would announce is
  // never seen. The test therefore takes about 6 s to run.
  server.route("/updates/latest.json", {.body = R"({"version":"0.3.0"})", .delay_head = 9000ms});
  const auto result = check();  // the manifest's receive time-out: 6 s
  EXPECT_EQ(result.status, "offline");
  EXPECT_EQ(stages(), (Stages{{"checking", -1}, {"ready", 100}}));
}

// One row is refused outright with a 404. The other announces the full length but sends the first
// 1000 bytes, so the loss shows only by comparing the two. Both offers carry the correct digest,
// which leaves the transfer as the sole reason to fail.
TEST_F(Flow, ADownloadThatFailsIsDeletedAndRetriedNextTime) {
  struct Case {
    std::string path;
    test::Route route;
  };
  for (const auto& c : std::vector<Case>{
           {"/orvex-404", test::Route{.status = 404}},
           {"/orvex-short", test::Route{.body = new_exe.substr(0, 1000), .content_length = new_exe.size()}},
       }) {
    server.route(c.path, c.route);
    offer("0.3.0", server.url(c.path), test::sha256_hex(new_exe));
    const auto result = check();
    EXPECT_EQ(result.status, "download_error") << c.path;
    EXPECT_EQ(last()["detail"], "Update retry next launch • v0.2.1");
    EXPECT_EQ(last()["stage"], "ready");
  }
  // Checked after both rounds: the partial download must be gone, not kept for the next attempt.
  expect_untouched();
}

// The two checks are tested apart: the first row is a real executable with another file's digest,
// the second has the right digest but does not begin like an executable. Either failure gives the
// same status.
TEST_F(Flow, OnlyAnExecutableMatchingItsDigestIsKept) {
  // Swaps the first two bytes for others and keeps the length, so the start of the file is all
  // that sets it apart from the good one.
  const std::string not_executable = "PK" + new_exe.substr(2);
  server.route("/not-executable", {.body = not_executable});
  struct Case {
    std::string url;
    std::string sha;
  };
  for (const auto& c : std::vector<Case>{
           {server.url("/orvex-0.3.0"), test::sha256_hex(old_exe)},
           {server.url("/not-executable"), test::sha256_hex(not_executable)},
       }) {
    offer("0.3.0", c.url, c.sha);
    const auto result = check();
    EXPECT_EQ(result.status, "hash_mismatch") << c.url;
    EXPECT_EQ(result.latest_version, "0.3.0");
    const auto s = stages();
    // The event before the last is verifying at 94, so the file was downloaded completely before
    // it was refused.
    EXPECT_EQ(s[s.size() - 2], (std::pair<std::string, int>{"verifying", 94}));
    EXPECT_EQ(last()["detail"], "Integrity check failed • running v0.2.1");
  }
  // Magic is the first two bytes in decimal: 127, 69 is 0x7F and E, as in an ELF file, and 80, 75
  // is P and K. In the second line expected and got are equal, which shows that the magic alone
  // caused the refusal.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "E Update integrity mismatch (magic=[127, 69], expected=" + test::sha256_hex(old_exe) +
                            ", got=" + test::sha256_hex(new_exe) + ")",
                        "E Update integrity mismatch (magic=[80, 75], expected=" + test::sha256_hex(not_executable) +
                            ", got=" + test::sha256_hex(not_executable) + ")",
                    }));
  expect_untouched();
}

// A blank digest is refused although the address is good, and a plain http address is refused
// although the digest is right. Two events per round, the check and the closing one, mean that no
// downloading stage was announced.
TEST_F(Flow, AnUnverifiableOfferIsRefusedBeforeAnyDownload) {
  struct Case {
    std::string url;
    std::string sha;
    std::string status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {server.url("/orvex-0.3.0"), "  ", "hash_mismatch", "Integrity check failed • running v0.2.1"},
           {"http://" + server.host() + "/orvex-0.3.0", test::sha256_hex(new_exe), "download_error",
            "Update retry next launch • v0.2.1"},
       }) {
    const auto before = progress().size();
    offer("0.3.0", c.url, c.sha);
    EXPECT_EQ(check().status, c.status) << c.url;
    const auto events = progress();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before + 1]["detail"], c.detail);
  }
  EXPECT_EQ(downloads(), 0u);
  expect_untouched();
}

// The start is the last step, so by then the new file is already in place. On failure the old
// content must return under its own name, with neither .old nor .new left behind.
TEST_F(Flow, AFailedRelaunchPutsTheRunningVersionBack) {
  offer_new(test::sha256_hex(new_exe));
  start_fails = "No such file or directory (os error 2)";
  const auto result = check();
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.status, "relaunch_error");
  EXPECT_EQ(test::read_file(exe), old_exe);
  EXPECT_FALSE(exists(".old"));
  EXPECT_FALSE(exists(".new"));
  // The start was tried once, with no second attempt after the old file came back.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(last()["stage"], "ready");
  EXPECT_EQ(last()["detail"], "Update could not start • running v0.2.1");
}

TEST_F(Flow, FilesThatCannotBeWrittenOrMovedLeaveTheExecutableInPlace) {
  offer_new(test::sha256_hex(new_exe));
  // The staged file's name is taken by a folder that cannot be removed.
  fs::create_directories(exe.string() + ".new/keep");
  EXPECT_EQ(check().status, "write_error");
  // The last event is still the opening one of the download: this failure sends no closing "ready"
  // event.
  EXPECT_EQ(stages().back(), (std::pair<std::string, int>{"downloading", 4}));
  // expect_untouched() would not fit here, because the blocking folder itself still exists as
  // .new.
  EXPECT_EQ(test::read_file(exe), old_exe);
  fs::remove_all(exe.string() + ".new");

  // An "executable" that is a folder cannot get its second name.
  const auto folder = dir / "Folder.exe";
  fs::create_directories(folder / "inside");
  env.exe = folder;
  EXPECT_EQ(check().status, "rename_error");
  // Reaching installing at 98 shows that the download and its verification succeeded and that the
  // failure lies in the file swap.
  EXPECT_EQ(stages().back(), (std::pair<std::string, int>{"installing", 98}));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  // The verified download is deleted as well when the swap fails.
  EXPECT_FALSE(fs::exists(folder.string() + ".new"));
  EXPECT_TRUE(started.empty());
}

// The offer is valid and newer, so the missing path is the sole obstacle. The flow ends with no
// event after "checking" and without asking for the file.
TEST_F(Flow, WithoutItsOwnPathTheFlowStopsAfterTheCheck) {
  offer_new(test::sha256_hex(new_exe));
  env.exe.reset();
  EXPECT_EQ(check().status, "path_error");
  EXPECT_EQ(stages(), (Stages{{"checking", -1}}));
  EXPECT_EQ(downloads(), 0u);
}

// Two full updates run, first as a loose copy and then as an installed one; a single entry at the
// end proves that the first wrote none. The entry names the final path and the new version, not
// the staged file or 0.2.1.
TEST_F(Flow, TheInstalledCopyRefreshesItsUninstallEntry) {
  offer_new(test::sha256_hex(new_exe));
  std::vector<std::pair<fs::path, std::string>> entries;
  for (const bool installed : {false, true}) {
    // The round before left the new version here, so the old content is put back. The offer counts
    // as newer again because env.current_version never changes.
    test::write_file(exe, old_exe);
    // The callback receives the folder holding the executable, not the executable's own path.
    env.is_install_dir = [&](const fs::path& folder) { return installed && folder == dir; };
    env.write_uninstall_entry = [&](const fs::path& path, std::string_view version) {
      entries.emplace_back(path, std::string(version));
    };
    EXPECT_EQ(check().status, "updated");
  }
  EXPECT_EQ(entries, (std::vector<std::pair<fs::path, std::string>>{{exe, "0.3.0"}}));
}

// The page gets its answer first and the exit follows later, so the exit code is awaited
// separately after the call returns.
TEST_F(Flow, TheCommandAnswersTheResultAndThenTheProcessEnds) {
  offer_new(test::sha256_hex(new_exe));
  const app::CommandTable table({app::on_async(
      "updater_check_and_run", [this](framework::App* a) { return updater_check_and_run(a, env); }, app::AppHandle{})});
  app->on_invoke([&](framework::App& a, framework::Invoke& c) { return table.dispatch(a, c); });
  const auto answer = call("updater_check_and_run", nlohmann::json::object(), "updater");
  EXPECT_EQ(framework::json_text(answer),
            R"({"updated":true,"current_version":"0.2.1","latest_version":"0.3.0","status":"updated"})");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The exit needs the loop to run, and it may not be queued yet when the loop first goes idle,
  // hence the repeated turns with a short sleep. If it never comes, the deadline ends the wait and
  // the comparison below fails instead of hanging.
  while (host.exit_codes.empty() && std::chrono::steady_clock::now() < deadline) {
    loop.run_until_idle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(host.exit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace orvex::updater
