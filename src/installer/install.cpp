#include "installer/install.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "installer/layout.hpp"
#include "installer/registration.hpp"
#include "installer/shortcut.hpp"
#include "platform/process.hpp"
#include "platform/system_error.hpp"
#include "platform/windows.hpp"
#include "runtime/os_error.hpp"
#include "runtime/replace_file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "runtime/unique_fd.hpp"
#include "settings/record.hpp"

namespace orvex::settings {

template <>
struct RecordFields<installer::InstallOptions> {
  using R = installer::InstallOptions;
  static constexpr std::string_view name = "InstallOptions";
  static constexpr auto fields = std::tuple{
      defaulted_field("desktop_shortcut", &R::desktop_shortcut),
      defaulted_field("start_menu_shortcut", &R::start_menu_shortcut),
      defaulted_field("auto_start", &R::auto_start),
  };
};

template <>
struct RecordFields<installer::InstallProgress> {
  using R = installer::InstallProgress;
  static constexpr std::string_view name = "InstallProgress";
  static constexpr auto fields = std::tuple{
      required_field("step", &R::step),       required_field("percent", &R::percent),
      required_field("message", &R::message), required_field("detail", &R::detail),
      required_field("done", &R::done),
  };
};

template <>
struct RecordFields<installer::InstallInfo> {
  using R = installer::InstallInfo;
  static constexpr std::string_view name = "InstallInfo";
  static constexpr auto fields = std::tuple{
      required_field("version", &R::version),
      required_field("install_dir", &R::install_dir),
      required_field("already_installed", &R::already_installed),
  };
};

std::expected<installer::InstallOptions, std::string> JsonReader<installer::InstallOptions>::read(
    const nlohmann::json& value) {
  return read_record<installer::InstallOptions>(value);
}

}  // namespace orvex::settings

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// All of `source` into `fd`; 0, or the errno of the failure.
int copy_contents(int source, int fd) {
  while (true) {
    const ssize_t sent = ::sendfile(fd, source, nullptr, 1 << 30);
    if (sent == 0) return 0;
    if (sent < 0 && errno != EINTR) return errno;
  }
}

// Copies into a new file of a unique name (created exclusively, so no link put in the
// folder is written through), then renames it over the installed copy in one step: an
// installation cut short leaves the previous executable or the new one, never neither.
std::expected<void, std::string> copy_executable(const fs::path& source, const fs::path& exe) {
  const runtime::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.is_open()) return fail(fmt::format("Failed copying Orvex.exe: {}", runtime::os_error_text(errno)));
  bool copied = false;
  const auto fill = [&](int fd) {
    const int error = copy_contents(from.get(), fd);
    copied = error == 0;
    return error;
  };
  using fs::perms;
  const auto mode = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  if (auto replaced = runtime::replace_file_with(exe, fill, mode); !replaced)
    return fail(fmt::format("{} Orvex.exe: {}", copied ? "Failed finalizing" : "Failed copying",
                            runtime::os_error_text(replaced.error().value())));
  return {};
}

// The install folder, made when missing. The fallback in the shared temporary folder is
// made private and used only while it stays a folder of this user that no other may write
// to: another user could have made it first, with links or a program of theirs inside.
std::expected<void, std::string> make_install_dir(const fs::path& dir) {
  std::error_code ec;
  if (local_install_dir()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Failed creating {}: {}", dir.string(), runtime::os_error_text(ec.value())));
    return {};
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Failed creating {}: {}", dir.string(), runtime::os_error_text(errno)));
  if (!is_private_folder(dir)) return fail(not_private_text(dir));
  return {};
}

void create_chosen_shortcuts(const InstallOptions& options, const fs::path& exe, const fs::path& dir) {
  const auto paths = get_shortcut_paths();
  // The shortcuts are a convenience: their failures do not fail the installation.
  if (options.desktop_shortcut && paths.desktop) (void)create_shortcut(*paths.desktop, exe, dir);
  if (options.start_menu_shortcut && paths.start_menu) (void)create_shortcut(*paths.start_menu, exe, dir);
}

// Steps 1 and 2: the folder made and the executable in place.
std::expected<void, std::string> place_executable(framework::App& app, const fs::path& source, const fs::path& dir,
                                                  const fs::path& exe) {
  emit_install_progress(app, 1, 14, "Preparing install folder…", dir.string(), false);
  const bool copying = !paths_equal_ignore_case(source, exe);
  if (copying) {
    end_running_copies();
    std::this_thread::sleep_for(260ms);
  }
  if (auto made = make_install_dir(dir); !made) return made;
  emit_install_progress(app, 2, 46, "Installing Orvex Studio…",
                        fmt::format("Copying self-contained binary (v{})", app.config().version), false);
  if (!copying) return {};  // the installed copy itself runs the setup
  return copy_executable(source, exe);
}

}  // namespace

InstallInfo build_installer_info(std::string_view version) {
  std::error_code ec;
  return InstallInfo{std::string(version), get_install_dir().string(), fs::exists(get_installed_exe_path(), ec)};
}

nlohmann::ordered_json install_info_json(const InstallInfo& info) { return settings::write_record(info); }

nlohmann::ordered_json install_progress_json(const InstallProgress& progress) {
  return settings::write_record(progress);
}

void emit_install_progress(framework::App& app, std::uint8_t step, std::uint8_t percent, std::string_view message,
                           std::string_view detail, bool done) {
  const InstallProgress progress{step, percent, std::string(message), std::string(detail), done};
  try {
    app.emit_text(std::string(kProgressEvent), framework::JsonText{settings::compact_text(install_progress_json(progress))});
  } catch (...) {
    // A page that misses a step still gets the next one and the command's answer.
  }
}

void end_running_copies() {
  const auto self = platform::current_process_id();
  for (const auto& process : platform::list_processes()) {
    // Matched by image name, as a forced end by name does, but never this process: a setup
    // program may itself be called Orvex.exe.
    if (process.pid != self && paths_equal_ignore_case(process.exe_file, kExeName))
      (void)platform::terminate_process(process.pid, 1);
  }
}

std::expected<std::string, std::string> install_application(framework::App& app, const InstallOptions& options) {
  const fs::path dir = get_install_dir();
  const fs::path exe = dir / kExeName;
  const auto& source = platform::current_exe();
  if (!source) return fail(fmt::format("Unable to locate setup executable: {}", runtime::os_error_text(ENOENT)));
  if (auto placed = place_executable(app, *source, dir, exe); !placed) return fail(placed.error());
  std::this_thread::sleep_for(240ms);
  emit_install_progress(app, 3, 74, "Creating Windows shortcuts…", "Desktop & Start Menu integration", false);
  create_chosen_shortcuts(options, exe, dir);
  std::this_thread::sleep_for(220ms);
  emit_install_progress(app, 4, 92, "Registering app & auto-updater…",
                        "Windows Installed Apps • Automatic updates enabled", false);
  (void)write_uninstall_entry(exe, app.config().version);
  apply_autostart(exe, options.auto_start);
  std::this_thread::sleep_for(260ms);
  emit_install_progress(app, 5, 100, "Orvex Installed!", "Launching Orvex Studio…", true);
  return exe.string();
}

std::expected<void, std::string> launch_installed_copy() {
  if (const auto dir = get_install_dir(); !local_install_dir() && fs::exists(dir) && !is_private_folder(dir))
    return fail(fmt::format("Failed launching Orvex: {}", not_private_text(dir)));
  const std::string args[] = {"--skip-update"};
  auto started = platform::start_process(get_installed_exe_path(), args);
  if (!started)
    return fail(fmt::format("Failed launching Orvex: {}",
                            platform::system_error_text(platform::hresult_from_win32(started.error()))));
  return {};
}

nlohmann::ordered_json get_installer_info(framework::App* app) {
  return install_info_json(build_installer_info(app->config().version));
}

runtime::Task<std::expected<std::string, std::string>> run_orvex_installer(framework::App* app, InstallOptions options) {
  // The job and its task are named: g++ 12 destroys temporaries inside co_await twice.
  auto job = [app, options] { return install_application(*app, options); };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

std::expected<void, std::string> launch_installed_and_exit(framework::App* app) {
  if (auto launched = launch_installed_copy(); !launched) return launched;
  // The installed copy gets a moment to start before this process ends.
  auto exit_thread = runtime::Thread::start({"orvex-setup-exit"}, [app] {
    std::this_thread::sleep_for(kExitDelay);
    app->exit(0);
  });
  if (!exit_thread) return fail(exit_thread.error());
  exit_thread->detach();
  return {};
}

}  // namespace orvex::installer
