#pragma once
// Where the installer's work lands in a user profile, for its in-process and its process
// tests alike: the profile's folders below a root (root/home is HOME), the registry keys it
// writes, and one key's values read back from the registry stand-in's JSON. Plain values.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::test {

inline constexpr std::string_view kUninstallPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvex";
inline constexpr std::string_view kRunPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct ProfileLayout {
  std::filesystem::path root;

  std::filesystem::path home() const { return root / "home"; }
  std::filesystem::path local() const { return home() / "AppData" / "Local"; }
  std::filesystem::path roaming() const { return home() / "AppData" / "Roaming"; }
  std::filesystem::path install_dir() const { return local() / "Orvex"; }
  std::filesystem::path desktop_link() const { return home() / "Desktop" / "Orvex.lnk"; }
  std::filesystem::path start_menu_link() const {
    return roaming() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvex.lnk";
  }
};

// The values (name -> value) of the current user's key at `path` in a hive as the stand-in
// shows it ({"HKEY_CURRENT_USER": [{"path", "values"}, ...]}), or none.
inline std::optional<nlohmann::json> registry_key(nlohmann::json hive, std::string_view path) {
  for (const auto& key : hive["HKEY_CURRENT_USER"]) {
    if (key["path"] != path) continue;
    nlohmann::json values = nlohmann::json::object();
    for (const auto& v : key["values"]) values[v["name"].get<std::string>()] = v["value"];
    return values;
  }
  return std::nullopt;
}

}  // namespace orvex::test
