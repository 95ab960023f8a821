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

#include "platform/sim/faults.hpp"
#include "platform/sim/registry_sim.hpp"

namespace orvex::installer::test {

namespace fs = std::filesystem;

class SandboxedProfile {
 public:
  SandboxedProfile() {
    fs::remove_all(root);
    fs::create_directories(root / "home" / "AppData" / "Local");
    fs::create_directories(root / "home" / "AppData" / "Roaming");
    set("HOME", root / "home");
    set("USERPROFILE", root / "home");
    set("LOCALAPPDATA", local());
    set("APPDATA", root / "home" / "AppData" / "Roaming");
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

  fs::path local() const { return root / "home" / "AppData" / "Local"; }
  fs::path install_dir() const { return local() / "Orvex"; }
  fs::path exe() const { return install_dir() / "Orvex.exe"; }
  fs::path desktop_link() const { return root / "home" / "Desktop" / "Orvex.lnk"; }
  fs::path start_menu_link() const {
    return root / "home" / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvex.lnk";
  }

  // The values of a key as the stand-in shows them (name -> value), or none.
  static std::optional<nlohmann::json> registry_key(std::string_view path) {
    const auto hive = platform::sim::registry_to_json();
    for (const auto& key : hive["HKEY_CURRENT_USER"]) {
      if (key["path"] != path) continue;
      nlohmann::json values = nlohmann::json::object();
      for (const auto& v : key["values"]) values[v["name"].get<std::string>()] = v["value"];
      return values;
    }
    return std::nullopt;
  }

  const fs::path root = fs::temp_directory_path() / ("orvex-installer-test-" + std::to_string(getpid()));

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline constexpr std::string_view kUninstallPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvex";
inline constexpr std::string_view kRunPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace orvex::installer::test
