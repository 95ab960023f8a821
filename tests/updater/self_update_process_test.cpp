// A real update of a copied orvex: the running copy downloads a newer build from the test
// HTTPS server, swaps it in, starts it with "--just-updated" and ends; the new copy runs
// and removes the backup at its start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "process/harness.hpp"
#include "updater/tls_server.hpp"
#include "updater/update_fixture.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The run file of process `pid` (each process names its own, the environment does not
// choose one), once complete; bounded.
std::optional<nlohmann::json> run_file_of(const fs::path& sandbox, pid_t pid) {
  const auto path = sandbox / "run" / "orvex" / ("http-" + std::to_string(pid) + ".json");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = read_file(path);
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded() && json.contains("token")) return json;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

HttpResponse call(const nlohmann::json& run, const std::string& method, const std::string& path,
                  std::chrono::seconds limit = 10s) {
  return curl({"-X", method, "-H", "X-Orvex-Token: " + run["token"].get<std::string>(), "-H",
               "Content-Type: application/json", "--data-binary", method == "POST" ? "{}" : "",
               fmt::format("http://127.0.0.1:{}{}", run["port"].get<int>(), path)},
              limit);
}

// The pid of the process whose run file appears in the sandbox next to `known`; bounded.
std::optional<pid_t> next_process(const fs::path& sandbox, pid_t known) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox / "run" / "orvex", ec)) {
      const auto name = entry.path().stem().string();  // http-<pid>
      if (!name.starts_with("http-")) continue;
      const pid_t pid = std::stoi(name.substr(5));
      if (pid != known) return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(SelfUpdate, ACopiedOrvexReplacesItselfAndTheNewVersionRuns) {
  TlsServer server;
  // A newer build: the same program with bytes appended that its loader never reads.
  const std::string newer = read_file(app_binary()) + std::string("\n-- orvex 0.9.0 --\n");
  server.route("/updates/latest.json",
               {.body = nlohmann::json{{"version", "0.9.0"},
                                       {"exe_url", server.url("/download/Orvex-0.9.0.exe")},
                                       {"exe_sha256", sha256_hex(newer)}}
                            .dump()});
  server.route("/download/Orvex-0.9.0.exe", {.body = newer});

  AppProcess old({.env = {{"ORVEX_UPDATE_HOST", server.host()},
                          {"ORVEX_UPDATE_CA_FILE", test_certificates().ca.string()},
                          {"ORVEX_RUN_FILE", ""}},
                  .copy_as = "Orvex.exe"});
  const auto old_run = run_file_of(old.sandbox(), old.pid());
  ASSERT_TRUE(old_run) << old.out();
  // The answer comes once the whole program (about 30 MB) is fetched, checked and staged.
  const auto answer = call(*old_run, "POST", "/invoke/updater_check_and_run", 120s);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"updated":true,"current_version":"0.2.1","latest_version":"0.9.0","status":"updated"})");
  EXPECT_EQ(old.wait_exit(60s), 0) << old.out();

  EXPECT_TRUE(read_file(old.exe()) == newer);
  const auto pid = next_process(old.sandbox(), old.pid());
  ASSERT_TRUE(pid) << old.out();
  const auto new_run = run_file_of(old.sandbox(), *pid);
  ASSERT_TRUE(new_run) << old.out();
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", *pid)), old.exe());
  const auto cmdline = read_file(fmt::format("/proc/{}/cmdline", *pid));
  EXPECT_EQ(cmdline, old.exe().string() + '\0' + "--just-updated" + '\0');
  const auto windows = call(*new_run, "GET", "/test/windows");
  EXPECT_EQ(windows.status, 200);
  EXPECT_NE(windows.body.find(R"("label":"main")"), std::string::npos) << windows.body;
  EXPECT_EQ(windows.body.find(R"("label":"updater")"), std::string::npos) << windows.body;
  EXPECT_FALSE(fs::exists(old.exe().string() + ".old"));
  EXPECT_FALSE(fs::exists(old.exe().string() + ".new"));
  ::kill(*pid, SIGTERM);
}

}  // namespace
}  // namespace orvex::test
