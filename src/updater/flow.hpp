#pragma once
// The self-update: ask the update server for a newer version, download and verify it next
// to the running executable, swap it in and start it. check_and_apply_update runs on one
// blocking-pool thread and emits its progress events from there.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "updater/http_get.hpp"

namespace orvex::updater {

struct UpdateCheckResult {
  bool updated = false;
  std::string current_version;
  std::string latest_version;  // the manifest's text; the running version when none was read
  std::string status;
};

// {"updated","current_version","latest_version","status"} in this order.
nlohmann::ordered_json update_check_result_json(const UpdateCheckResult& result);

// What the update works with; tests replace the parts that reach outside.
struct UpdateEnvironment {
  std::string current_version;
  std::string host;  // the update server, shown while checking
  std::shared_ptr<const HttpGet> http;
  std::optional<std::filesystem::path> exe;  // the running executable
  // Starts a program detached.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::span<const std::string>)> start;
  // Whether a folder is the install folder, and rewriting the uninstall entry there.
  std::function<bool(const std::filesystem::path&)> is_install_dir;
  std::function<void(const std::filesystem::path&, std::string_view)> write_uninstall_entry;
};

// The settings and the platform: ORVEX_UPDATE_HOST, ORVEX_UPDATE_CA_FILE, the executable's
// path read at start, the process stand-in for the relaunch.
UpdateEnvironment default_update_environment(std::string_view current_version);

inline constexpr std::string_view kJustUpdatedFlag = "--just-updated";

// Never fails: every outcome is a status. Downloaded code is kept only when it came over
// HTTPS, starts with the executable signature and matches the manifest's (non-empty)
// SHA-256. The executable's path always holds a whole executable: the new one replaces
// it in one rename after the old one got a second name (".old"), and the old one comes
// back when the new one cannot be started.
UpdateCheckResult check_and_apply_update(framework::App& app, const UpdateEnvironment& env);

}  // namespace orvex::updater
