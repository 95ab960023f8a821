// The self-update flow; see flow.hpp. Runs on one blocking-pool thread.
#include "updater/flow.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "installer/layout.hpp"
#include "installer/leftovers.hpp"
#include "installer/registration.hpp"
#include "platform/process.hpp"
#include "platform/system_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "settings/record.hpp"
#include "settings/text.hpp"
#include "updater/manifest.hpp"
#include "updater/progress.hpp"
#include "updater/transfer.hpp"
#include "runtime/os_error.hpp"

namespace orvex::settings {

// Runs one update attempt as a chain of steps, each of which either lets the next one go on or
// ends the chain with a finished UpdateCheckResult. Flow::run fixes the order: manifest, refusal
// checks, download and verification of the ".new" file, swap, relaunch; each step relies on what
// the one before left on disk. Failing steps go through Flow::fail, which takes the log line and
// the closing page event from kFailures. The record description lets update_check_result_json turn
// the result into JSON, and default_update_environment supplies the real network, process and
// installer calls.
template <>
struct RecordFields<updater::UpdateCheckResult> {
  using R = updater::UpdateCheckResult;
  static constexpr std::string_view name = "UpdateCheckResult";
  // The header promises the JSON keys in this order, so a new field needs its place chosen here
  // and there.
  static constexpr auto fields = std::tuple{
      required_field("updated", &R::updated),
      required_field("current_version", &R::current_version),
      required_field("latest_version", &R::latest_version),
      required_field("status", &R::status),
  };
};

}  // namespace orvex::settings

namespace orvex::updater {
namespace {

namespace fs = std::filesystem;

// How each failing outcome is logged (with the failing step's text) and the detail of the
// "ready" event that closes it (with the running version); no detail, no event: the page
// keeps the event before.
struct Failure {
  std::string_view status;
  log::Level level;
  std::string_view log;
  std::string_view ready_detail;
};

// Each status given to Flow::fail needs a row here. The texts are run-time format strings with one
// value each, so a wrong placeholder shows only when that failure happens. With an empty detail
// the last event stays on the page: after "write_error" that is "downloading" at 4 percent.
constexpr std::array kFailures{
    Failure{"offline", log::Level::Warn, "Update check skipped (offline/unreachable): {}", "v{} • Offline mode"},
    Failure{"manifest_error", log::Level::Warn, "Invalid update manifest JSON: {}", "v{}"},
    Failure{"path_error", log::Level::Warn, "Cannot locate current_exe for self-update: {}", ""},
    Failure{"write_error", log::Level::Warn, "Cannot write staged update next to exe: {}", ""},
    Failure{"download_error", log::Level::Warn, "Update download failed: {}", "Update retry next launch • v{}"},
    Failure{"hash_mismatch", log::Level::Error, "{}", "Integrity check failed • running v{}"},
    Failure{"rename_error", log::Level::Error, "Failed renaming running executable for update: {}", ""},
    Failure{"swap_error", log::Level::Error, "Failed moving new executable into place: {}", ""},
    Failure{"relaunch_error", log::Level::Error, "Failed starting the updated executable: {}",
            "Update could not start • running v{}"},
};

constexpr std::string_view kStarting = "Starting Orvex…";

// Changes A to Z only, whatever the locale, so "AB3F" becomes "ab3f" and other bytes pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The error side holds the complete answer for the page, not just a message, so run can return it
// as it is. "up_to_date" travels there too, although it is no failure.
template <class T>
using Step = std::expected<T, UpdateCheckResult>;

// Lives for one check_and_apply_update call and only borrows the App and the environment, so
// neither may go away before run returns.
class Flow {
 public:
  Flow(framework::App& app, const UpdateEnvironment& env) : app_(app), env_(env) {}

  UpdateCheckResult run();

 private:
  Step<UpdateManifest> offered_update();
  Step<void> refuse_unverifiable(const UpdateManifest& manifest);
  Step<void> download(const UpdateManifest& manifest, const fs::path& staged);
  Step<void> verify(const UpdateManifest& manifest, const UpdateDownloadContext& context, const Sha256& digest,
                    const fs::path& staged);
  Step<void> swap(const UpdateManifest& manifest, const fs::path& exe);
  UpdateCheckResult relaunch(const UpdateManifest& manifest, const fs::path& exe);

  // The updated flag is derived from the status, so the two cannot disagree.
  UpdateCheckResult result(std::string_view status, std::string latest) const {
    return {status == "updated", env_.current_version, std::move(latest), std::string(status)};
  }
  std::unexpected<UpdateCheckResult> fail(std::string_view status, std::string_view why, std::string latest);
  void emit(std::string_view stage, std::string_view title, std::string_view detail,
            std::optional<std::uint8_t> percent) {
    emit_update_progress(app_, stage, title, detail, percent);
  }

  framework::App& app_;
  const UpdateEnvironment& env_;
};

// Logs, then emits the closing event if the row has one, then wraps the result for the caller to
// return. The row is used without a check for a missing one, so the status must be in kFailures.
// `why` reaches only the log; the page gets the running version, for example "v1.4.0 • Offline
// mode".
std::unexpected<UpdateCheckResult> Flow::fail(std::string_view status, std::string_view why, std::string latest) {
  const auto* failure = std::ranges::find(kFailures, status, &Failure::status);
  log::write(failure->level, log::target::updater, fmt::format(fmt::runtime(failure->log), why));
  if (!failure->ready_detail.empty())
    emit("ready", kStarting, fmt::format(fmt::runtime(failure->ready_detail), env_.current_version), 100);
  return std::unexpected(result(status, std::move(latest)));
}

Step<UpdateManifest> Flow::offered_update() {
  const auto& current = env_.current_version;
  emit("checking", "Checking for updates…", fmt::format("v{} • {}", current, env_.host), std::nullopt);
  const auto body = fetch_update_manifest(*env_.http, manifest_url(env_.host));
  // Any failed fetch counts as offline. No manifest was read yet, so the running version stands in
  // as the latest one, here and for a manifest that cannot be read.
  if (!body) return fail("offline", body.error(), current);
  auto manifest = read_update_manifest(*body);
  if (!manifest) return fail("manifest_error", manifest.error(), current);
  // An equal or older version is not installed, and a blank download address counts as no offer.
  // Running 1.4.0 with 1.5.0 offered but no address answers "up_to_date" with latest_version
  // 1.5.0.
  if (parse_version_triple(manifest->version) <= parse_version_triple(current) || settings::is_blank(manifest->exe_url)) {
    emit("uptodate", "Up to date", fmt::format("Orvex v{} • Starting Studio…", current), 100);
    return std::unexpected(result("up_to_date", manifest->version));
  }
  return std::move(*manifest);
}

// Code from the server runs only when it came over HTTPS and the manifest names its digest.
Step<void> Flow::refuse_unverifiable(const UpdateManifest& manifest) {
  const auto url = settings::trim_white_space(manifest.exe_url);
  if (!url.starts_with("https://"))
    return fail("download_error", fmt::format("Refusing an update address that is not HTTPS: {}", url),
                manifest.version);
  // Refused before the download starts, since verify would have nothing to compare the file with.
  if (settings::is_blank(manifest.exe_sha256))
    return fail("hash_mismatch",
                fmt::format("Update refused: the manifest gives no exe_sha256 to verify v{} with", manifest.version),
                manifest.version);
  return {};
}

Step<void> Flow::download(const UpdateManifest& manifest, const fs::path& staged) {
  std::error_code ignored;
  // The exclusive open below fails on an existing file, so a partial download left by an
  // interrupted run would otherwise end this one with "write_error". A failed removal can be
  // ignored because that open then reports it.
  fs::remove(staged, ignored);
  emit("downloading", fmt::format("Downloading Orvex v{}…", manifest.version), "Connecting to update server…", 4);
  // Created exclusively, so a file put there after the removal is never written through.
  std::FILE* file = std::fopen(staged.c_str(), "wbx");
  if (file == nullptr) return fail("write_error", runtime::os_error_text(errno), manifest.version);
  // Without a stdio buffer each write goes to the system at once, so a full disk shows up at the
  // write that hits it and not only at the close.
  std::setvbuf(file, nullptr, _IONBF, 0);
  Sha256 digest;
  UpdateDownloadContext context{.digest = digest, .file = file, .app = app_, .version = manifest.version};
  auto downloaded = download_update_to_file(*env_.http, manifest.exe_url, context);
  // The close stands first in the condition so that it happens after a failed download too. Its
  // error counts only when the download succeeded; otherwise the earlier cause is kept.
  if (std::fclose(file) != 0 && downloaded)
    downloaded = std::unexpected(fmt::format("Disk write error: {}", runtime::os_error_text(errno)));
  if (!downloaded) {
    fs::remove(staged, ignored);
    return fail("download_error", downloaded.error(), manifest.version);
  }
  return verify(manifest, context, digest, staged);
}

// Returns with the staged file in place only when all checks pass; on a mismatch the file is
// removed, so swap never sees it.
Step<void> Flow::verify(const UpdateManifest& manifest, const UpdateDownloadContext& context, const Sha256& digest,
                        const fs::path& staged) {
  emit("verifying", "Verifying update…", fmt::format("Checking SHA-256 integrity for v{}", manifest.version), 94);
  const auto got = digest.hex();
  // The manifest's digest may carry surrounding white space or capitals; both are evened out
  // before the exact comparison.
  const auto expected = lower_ascii(settings::trim_white_space(manifest.exe_sha256));
  // A body shorter than two bytes has not filled both head bytes, so the count is checked before
  // they are compared.
  const bool executable = context.captured >= 2 && context.head == platform::executable_signature();
  if (executable && !expected.empty() && expected == got) return {};
  std::error_code ignored;
  fs::remove(staged, ignored);
  return fail("hash_mismatch",
              fmt::format("Update integrity mismatch (magic=[{}, {}], expected={}, got={})", context.head[0],
                          context.head[1], expected, got),
              manifest.version);
}

// The executable's path never goes missing: the running file first gets its second name
// (the backup), then the new file replaces it in one rename.
Step<void> Flow::swap(const UpdateManifest& manifest, const fs::path& exe) {
  // Must be the same ".new" path that run gave to download. Both names lie beside the executable,
  // which keeps the later rename within one folder.
  const fs::path staged = exe.string() + ".new";
  const fs::path backup = exe.string() + ".old";
  emit("installing", fmt::format("Installing Orvex v{}…", manifest.version), "Applying update & restarting…", 98);
  std::error_code ec;
  std::error_code ignored;
  // Neither the link nor the plain copy replaces an existing file, so an older backup has to go
  // first.
  fs::remove(backup, ignored);
  fs::create_hard_link(exe, backup, ec);
  if (ec) {  // a file system without links
    ec.clear();
    // Tried after any link failure; "rename_error" follows only when the copy fails too, and the
    // executable is still untouched then.
    fs::copy_file(exe, backup, ec);
  }
  if (ec) {
    fs::remove(staged, ignored);
    return fail("rename_error", runtime::os_error_text(ec.value()), manifest.version);
  }
  // The staged file was created as ordinary data without execute permission. Taking over the old
  // file's permissions before the rename means the executable's path never names a file that
  // cannot be started.
  fs::permissions(staged, fs::status(exe).permissions(), ec);
  if (!ec) fs::rename(staged, exe, ec);
  // Here the executable's path still holds the old version, so both side files can be dropped
  // without losing anything.
  if (ec) {
    fs::remove(staged, ignored);
    fs::remove(backup, ignored);
    return fail("swap_error", runtime::os_error_text(ec.value()), manifest.version);
  }
  return {};
}

UpdateCheckResult Flow::relaunch(const UpdateManifest& manifest, const fs::path& exe) {
  emit("restarting", fmt::format("Updated to v{}!", manifest.version), "Relaunching Orvex Studio…", 100);
  const std::array args{std::string(kJustUpdatedFlag)};
  if (auto started = env_.start(exe, args); !started) {
    // This process goes on as the running version, so the executable's path holds it again.
    std::error_code ignored;
    // The rename puts the backup over the new file in one step, so the new version is gone and a
    // later check can offer it again.
    fs::rename(exe.string() + ".old", exe, ignored);
    return fail("relaunch_error", started.error(), manifest.version).error();
  }
  // Written only after a successful start, so a rolled-back update leaves the entry at the old
  // version, and only for a copy in the install folder. The ".old" backup stays on disk at this
  // point.
  if (env_.is_install_dir(exe.parent_path())) env_.write_uninstall_entry(exe, manifest.version);
  return result("updated", manifest.version);
}

UpdateCheckResult Flow::run() {
  // Comes before this run creates its own ".new" and ".old" files.
  if (env_.exe) installer::remove_update_leftovers(*env_.exe);
  auto manifest = offered_update();
  if (!manifest) return manifest.error();
  // Checked only once an update is on offer: without a known path the version check still works
  // and can answer "up_to_date" or "offline".
  if (!env_.exe) return fail("path_error", "the running executable's path could not be read", manifest->version).error();
  if (auto refused = refuse_unverifiable(*manifest); !refused) return refused.error();
  if (auto staged = download(*manifest, env_.exe->string() + ".new"); !staged) return staged.error();
  if (auto swapped = swap(*manifest, *env_.exe); !swapped) return swapped.error();
  return relaunch(*manifest, *env_.exe);
}

}  // namespace

nlohmann::ordered_json update_check_result_json(const UpdateCheckResult& result) {
  return settings::write_record(result);
}

UpdateEnvironment default_update_environment(std::string_view current_version) {
  UpdateEnvironment env;
  env.current_version = std::string(current_version);
  env.host = update_host();
  env.http = make_http_get({fmt::format("OrvexUpdater/{}", current_version), update_ca_file()});
  env.exe = platform::current_exe();
  env.start = [](const fs::path& exe, std::span<const std::string> args) -> std::expected<void, std::string> {
    // The start error is a Win32 code and is converted to an HRESULT before its text is looked up.
    if (auto started = platform::start_process(exe, args); !started)
      return std::unexpected(platform::system_error_text(platform::hresult_from_win32(started.error())));
    return {};
  };
  env.is_install_dir = installer::is_install_dir;
  env.write_uninstall_entry = [](const fs::path& exe, std::string_view version) {
    // Only logged, because the new version is already running by then and the update still counts
    // as "updated".
    if (auto written = installer::write_uninstall_entry(exe, version); !written)
      log::warn(log::target::updater, "Could not rewrite the uninstall entry: {}", written.error());
  };
  return env;
}

UpdateCheckResult check_and_apply_update(framework::App& app, const UpdateEnvironment& env) {
  return Flow(app, env).run();
}

}  // namespace orvex::updater
