// The registry, shell-link and process stand-ins the installer works through.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/sim/control.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/registry_sim.hpp"
#include "platform/sim/shell_link_sim.hpp"
#include "platform/windows.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"

namespace orvex::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A state folder of its own for the test's hive and links.
struct StandIns : ::testing::Test {
  // The process id keeps runs at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("orvex-stand-ins-" + std::to_string(getpid()));
  void SetUp() override {
    // Clears what an earlier run with the same process id may have left, so each test starts with
    // an empty hive.
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("ORVEX_SIM_STATE", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVEX_SIM_STATE");
    sim::clear_failures();
    fs::remove_all(dir);
  }
};

// "Orvex" as little-endian UTF-16 with its terminating null: 6 units, 12 bytes. Values are passed
// as raw bytes, so the null is part of the data.
const std::vector<std::uint8_t> kOrvexSz = {'O', 0, 'r', 0, 'v', 0, 'e', 0, 'x', 0, 0, 0};

TEST_F(StandIns, RegistryKeysAndValuesLiveInTheHiveFileAndIgnoreAsciiCase) {
  auto key = create_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor\\App");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->set_value(u"Name", REG_SZ, kOrvexSz), ERROR_SUCCESS);
  const std::uint8_t one[] = {1, 0, 0, 0};
  EXPECT_EQ(key->set_value(u"Flag", REG_DWORD, one), ERROR_SUCCESS);

  // Another open of the key (as another process would) reads it back, in any case.
  auto again = open_registry_key(RegistryRoot::CurrentUser, u"SOFTWARE\\vendor\\APP");
  ASSERT_TRUE(again);
  auto name = again->query_value(u"NAME");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, REG_SZ);
  EXPECT_EQ(name->data, kOrvexSz);
  EXPECT_TRUE(open_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor"));  // parents were made
  EXPECT_EQ(open_registry_key(RegistryRoot::CurrentUser, u"Software\\Other").error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(again->delete_value(u"Missing"), ERROR_FILE_NOT_FOUND);

  std::ifstream file(sim::registry_hive_file(RegistryRoot::CurrentUser));
  const auto hive = json::parse(file);
  // Missing parents are added before the key itself, which puts the new key last in the list.
  EXPECT_EQ(hive["keys"].back()["path"], "Software\\Vendor\\App");
  // The name keeps the case it was written with, although lookups ignore case. The data is stored
  // as hexadecimal, two digits a byte, so 12 bytes become 24 digits.
  EXPECT_EQ(hive["keys"].back()["values"][0], (json{{"name", "Name"}, {"type", 1}, {"data", "4f0072007600650078000000"}}));
}

TEST_F(StandIns, DeletingATreeTakesItsSubkeysOnlyAndOpenKeysSeeItGone) {
  auto app = create_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor\\App\\Sub");
  ASSERT_TRUE(app);
  // "Apple" starts with "App", so deleting by plain text prefix would take it too; a subkey has to
  // match up to a backslash.
  ASSERT_TRUE(create_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor\\Apple"));
  EXPECT_EQ(delete_registry_tree(RegistryRoot::CurrentUser, u"software\\vendor\\app"), ERROR_SUCCESS);
  EXPECT_FALSE(open_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor\\App"));
  EXPECT_TRUE(open_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor\\Apple"));
  // A key opened before the deletion reports that it is gone and does not bring the path back.
  EXPECT_EQ(app->set_value(u"x", REG_SZ, kOrvexSz), ERROR_KEY_DELETED);
  EXPECT_EQ(delete_registry_tree(RegistryRoot::CurrentUser, u"Software\\Vendor\\App"), ERROR_FILE_NOT_FOUND);
}

TEST_F(StandIns, RegistryCallsFailAsInjectedAndAnUnreadableHiveIsABadDatabase) {
  // Code 5 is ERROR_ACCESS_DENIED. With no count given the failure fires once, so the second write
  // below succeeds.
  sim::inject_failure("RegSetValueExW", 5);
  auto key = create_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->set_value(u"Name", REG_SZ, kOrvexSz), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key->set_value(u"Name", REG_SZ, kOrvexSz), ERROR_SUCCESS);
  sim::inject_failure("RegCreateKeyExW", 5);
  EXPECT_EQ(create_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor").error(), ERROR_ACCESS_DENIED);

  // Spoils the hive behind the registry's back. The next open notices, so the file is read again
  // and not served from memory.
  std::ofstream(sim::registry_hive_file(RegistryRoot::CurrentUser)) << "not json";
  EXPECT_EQ(open_registry_key(RegistryRoot::CurrentUser, u"Software").error(), ERROR_BADDB);
}

TEST_F(StandIns, TheControlSocketObservesTheRegistryDecoded) {
  auto key = create_registry_key(RegistryRoot::CurrentUser, u"Software\\Vendor");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->set_value(u"Name", REG_SZ, kOrvexSz), ERROR_SUCCESS);
  // Little-endian bytes: 0x00 + 0x04 * 256 = 1024, the number the observer should show.
  const std::uint8_t size[] = {0x00, 0x04, 0, 0};
  ASSERT_EQ(key->set_value(u"Size", REG_DWORD, size), ERROR_SUCCESS);
  const auto observed = sim::handle_control_message({{"op", "observe"}});
  // Index 0 is the parent key "Software", made along with this one.
  const auto& vendor = observed["registry"]["HKEY_CURRENT_USER"][1];
  EXPECT_EQ(vendor["path"], "Software\\Vendor");
  EXPECT_EQ(vendor["values"][0]["type"], "REG_SZ");
  EXPECT_EQ(vendor["values"][0]["value"], "Orvex");
  EXPECT_EQ(vendor["values"][1]["type"], "REG_DWORD");
  EXPECT_EQ(vendor["values"][1]["value"], 1024);
}

// Makes one link with every field set; the HRESULT of the first step that fails.
HResult make_link(const fs::path& file) {
  const HResult joined = co_initialize_apartment();
  // S_FALSE, for an apartment that was already joined, is not a failure; it goes on and is
  // balanced by the call at the end.
  if (failed(joined)) return joined;
  HResult hr = S_OK;
  {
    // Lives in an inner scope so that the link is released before the apartment is left.
    auto link = create_shell_link();
    if (!link) {
      hr = link.error();
    } else {
      // A braced list is evaluated in full, left to right, before the loop starts. Every step
      // therefore runs even after a failure, the file interface is obtained before the save, and
      // the loop then picks the first error.
      for (HResult step : {link->set_path(u"C:\\Apps\\Orvex.exe"), link->set_working_directory(u"C:\\Apps"),
                           link->set_arguments(u"--skip-update"), link->set_description(u"Orvex \u2014 Studio"),
                           link->set_icon_location(u"C:\\Apps\\Orvex.exe", 2), link->query_persist_file(),
                           link->save(file.u16string(), true)})
        if (failed(step) && succeeded(hr)) hr = step;
    }
  }
  co_uninitialize();
  return hr;
}

TEST_F(StandIns, AShellLinkIsSavedAsARecordFileWithEveryField) {
  const auto file = dir / "Orvex.lnk";
  ASSERT_EQ(make_link(file), S_OK);
  auto record = sim::read_shell_link(file);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (sim::ShellLinkRecord{"C:\\Apps\\Orvex.exe", "C:\\Apps", "--skip-update", "Orvex \u2014 Studio",
                                           "C:\\Apps\\Orvex.exe", 2}));
  // Win32 code 3 is ERROR_PATH_NOT_FOUND. Saving does not create folders, as the next line
  // confirms.
  EXPECT_EQ(make_link(dir / "missing" / "Orvex.lnk"), hresult_from_win32(3));  // no folder, no file
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(StandIns, AShellLinkNeedsAnApartmentAndItsFileInterface) {
  EXPECT_EQ(create_shell_link().error(), CO_E_NOTINITIALIZED);
  ASSERT_EQ(co_initialize_apartment(), S_OK);
  // A repeated join still counts, which is why the test leaves the apartment twice.
  EXPECT_EQ(co_initialize_apartment(), S_FALSE);
  auto link = create_shell_link();
  ASSERT_TRUE(link);
  // Fails because the file interface has not been asked for yet; after query_persist_file the same
  // call gets as far as the injected failure.
  EXPECT_EQ(link->save((dir / "x.lnk").u16string(), true), E_NOINTERFACE);
  sim::inject_failure("IPersistFile::Save", E_ACCESSDENIED);
  ASSERT_EQ(link->query_persist_file(), S_OK);
  EXPECT_EQ(link->save((dir / "x.lnk").u16string(), true), E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(dir / "x.lnk"));
  co_uninitialize();
  co_uninitialize();
}

// A copy of `sleep` under the name Orvex.exe, started with the given HOME.
pid_t start_named_copy(const fs::path& dir, const std::string& home) {
  const fs::path exe = dir / "Orvex.exe";
  // The second start in a test reuses the copy made by the first.
  if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    // The 30 seconds limit how long a child can outlive a test that stops early.
    execl(exe.c_str(), exe.c_str(), "30", nullptr);
    // Reached only if exec fails. _exit skips the exit handlers and stream buffers the child
    // inherited from the test process.
    _exit(127);
  }
  return pid;
}

bool listed(std::uint32_t pid) {
  // The new process shows its image once exec is done; bounded.
  return test::eventually(
      [&] {
        for (const auto& p : list_processes())
          if (p.pid == pid && p.exe_file == "Orvex.exe") return true;
        return false;
      },
      5s, 10ms);
}

// Until exec is done a forked child still has this process's image and environment.
bool exec_done(pid_t pid) {
  return test::eventually(
      [&] {
        // With an error code the call does not throw when the link cannot be read; it returns an
        // empty path, which does not match, and the check is tried again.
        std::error_code ec;
        return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename() == "Orvex.exe";
      },
      5s, 10ms);
}

TEST_F(StandIns, ProcessesOfThisProfileAreListedByImageNameAndEnded) {
  const pid_t mine = start_named_copy(dir, getenv("HOME") ? getenv("HOME") : "");
  const pid_t other = start_named_copy(dir, (dir / "other-home").string());
  ASSERT_TRUE(listed(mine));
  // listed() cannot wait for this child, which should stay out of the list. Before exec it still
  // has the test's own HOME and could wrongly appear.
  ASSERT_TRUE(exec_done(other));
  bool other_listed = false, self_listed = false;
  for (const auto& p : list_processes()) {
    other_listed = other_listed || p.pid == static_cast<std::uint32_t>(other);
    self_listed = self_listed || p.pid == current_process_id();
  }
  EXPECT_FALSE(other_listed);  // another profile is another user
  EXPECT_TRUE(self_listed);

  ASSERT_TRUE(terminate_process(mine, 1));
  int status = 0;
  // Collects the ended child. Until then it would remain as a zombie holding its process id, and
  // the last check needs that id to be gone.
  ASSERT_EQ(waitpid(mine, &status, 0), mine);
  EXPECT_TRUE(WIFSIGNALED(status));
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
  EXPECT_EQ(terminate_process(mine, 1).error(), ERROR_INVALID_PARAMETER);  // gone
}

TEST_F(StandIns, StartingAProcessPassesItsArgumentsAndReportsAMissingFile) {
  const auto marker = dir / "started";
  // With -c, the shell takes the argument after the script as $0, so the marker file receives
  // "--skip-update" only if the arguments arrive separate and in order.
  const std::string args[] = {"-c", "echo \"$0\" > " + marker.string(), "--skip-update"};
  ASSERT_TRUE(start_process("/bin/sh", args));
  const auto written = [&] {
    std::error_code ec;
    // The shell creates the file before echo writes to it, so existence alone could be seen too
    // early and give an empty line.
    return fs::exists(marker, ec) && fs::file_size(marker, ec) > 0;
  };
  ASSERT_TRUE(test::eventually(written, 30s, 10ms)) << "the process never wrote " << marker;
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--skip-update");
  EXPECT_EQ(start_process(dir / "missing.exe", {}).error(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace orvex::platform
