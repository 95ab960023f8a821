#pragma once
// The self-installer: the setup information, the installation itself with its five
// progress events, and the hand-over to the installed copy. The installation runs on one
// blocking-pool thread; the info and the launch run on the UI thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.hpp"
#include "runtime/task.hpp"
#include "settings/json_reader_fwd.hpp"

namespace orvex::installer {

// The choices of the installer page (argument `options`).
struct InstallOptions {
  bool desktop_shortcut = true;
  bool start_menu_shortcut = true;
  bool auto_start = false;
};

// The payload of "installer://progress".
struct InstallProgress {
  std::uint8_t step = 0;
  std::uint8_t percent = 0;
  std::string message;
  std::string detail;
  bool done = false;
};

// The answer of get_installer_info.
struct InstallInfo {
  std::string version;
  std::string install_dir;
  bool already_installed = false;
};

inline constexpr std::string_view kProgressEvent = "installer://progress";

InstallInfo build_installer_info(std::string_view version);
nlohmann::ordered_json install_info_json(const InstallInfo& info);
nlohmann::ordered_json install_progress_json(const InstallProgress& progress);

// Emits one InstallProgress to every window and listener; a failed emit is ignored.
void emit_install_progress(framework::App& app, std::uint8_t step, std::uint8_t percent, std::string_view message,
                           std::string_view detail, bool done);

// Ends every other running Orvex.exe of this user; never this process, whatever its name.
void end_running_copies();

// Installs this executable for the current user; answers the installed executable's path.
std::expected<std::string, std::string> install_application(framework::App& app, const InstallOptions& options);

// Starts the installed executable with "--skip-update", without waiting for it.
std::expected<void, std::string> launch_installed_copy();

// The commands.
nlohmann::ordered_json get_installer_info(framework::App* app);
runtime::Task<std::expected<std::string, std::string>> run_orvex_installer(framework::App* app, InstallOptions options);
// On success a detached thread ends the application with code 0 after kExitDelay.
std::expected<void, std::string> launch_installed_and_exit(framework::App* app);
inline constexpr std::chrono::milliseconds kExitDelay{180};

}  // namespace orvex::installer

namespace orvex::settings {

// An object (missing keys take their defaults, other keys are ignored) or an array of up to
// three booleans in field order.
template <>
struct JsonReader<installer::InstallOptions> {
  static std::expected<installer::InstallOptions, std::string> read(const nlohmann::json& value);
};

}  // namespace orvex::settings
