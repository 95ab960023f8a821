#pragma once
// A sandboxed user profile for the installer's tests: HOME, USERPROFILE, LOCALAPPDATA,
// APPDATA and the stand-ins' state folder (registry hive) inside a fresh folder, restored
// afterwards. The test's thread only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "installer/profile_layout.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/registry_sim.hpp"

namespace orvex::installer::test {

namespace fs = std::filesystem;
using orvex::test::kRunPath;
using orvex::test::kUninstallPath;

class SandboxedProfile : public orvex::test::ProfileLayout {
 public:
  SandboxedProfile() : ProfileLayout{fs::temp_directory_path() / ("orvex-installer-test-" + std::to_string(getpid()))} {
    fs::remove_all(root);
    fs::create_directories(local());
    fs::create_directories(roaming());
    set("HOME", home());
    set("USERPROFILE", home());
    set("LOCALAPPDATA", local());
    set("APPDATA", roaming());
    set("ORVEX_SIM_STATE", root / "state");
  }
  ~SandboxedProfile() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    platform::sim::clear_failures();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  SandboxedProfile(const SandboxedProfile&) = delete;
  SandboxedProfile& operator=(const SandboxedProfile&) = delete;

  // Sets (or with none, unsets) a variable until the profile goes.
  void set(const std::string& name, const std::optional<fs::path>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

  fs::path exe() const { return install_dir() / "Orvex.exe"; }

  // The values of a key as the stand-in shows them (name -> value), or none.
  static std::optional<nlohmann::json> registry_key(std::string_view path) {
    return orvex::test::registry_key(platform::sim::registry_to_json(), path);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace orvex::installer::test
