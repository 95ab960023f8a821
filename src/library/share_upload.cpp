// Sharing a saved clip through curl; see share_upload.hpp. Each host is one row of a table:
// when it is tried, its time limit, its form fields and how its answer holds the link.
#include "library/share_upload.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/folders.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/process_runner.hpp"
#include "settings/text.hpp"

namespace orvex::library {
namespace {

constexpr std::string_view kUploadFailed = "Upload failed — check your internet connection and try again";
constexpr std::string_view kNotFound = "Clip file not found on disk";
constexpr std::string_view kOnlyMp4 = "Only .mp4 clips can be uploaded";
constexpr std::string_view kCancelled = "Upload cancelled: Orvex is closing";

enum class LinkIn { PlainText, FilesJson };

// A row holds no base address: its position in the table picks the entry of
// `ShareUploadOptions::hosts`, so the two orders must stay the same.
struct HostAttempt {
  std::optional<std::uint64_t> max_size;  // none: any size
  int max_time_secs;                      // curl's --max-time
  std::vector<std::string_view> fields;   // text fields, before the file field
  std::string_view file_field;
  std::string_view endpoint;
  LinkIn link;
};

// Hosts A, B and C, in the order they are tried.
const std::array<HostAttempt, 3>& host_attempts() {
  static const std::array<HostAttempt, 3> attempts{{
      {204'472'320, 180, {"reqtype=fileupload"}, "fileToUpload", "/user/api.php", LinkIn::PlainText},
      {std::nullopt, 240, {"reqtype=fileupload", "time=72h"}, "fileToUpload", "/resources/internals/api.php",
       LinkIn::PlainText},
      {131'072'000, 180, {}, "files[]", "/upload", LinkIn::FilesJson},
  }};
  return attempts;
}

bool is_share_link(std::string_view text) { return text.size() >= 8 && text.starts_with("https://"); }

std::optional<std::string> link_in(LinkIn format, const std::string& out) {
  if (format == LinkIn::PlainText) {
    auto link = std::string(settings::trim_white_space(out));
    return is_share_link(link) ? std::optional(link) : std::nullopt;
  }
  static const nlohmann::json::json_pointer url("/files/0/url");
  // With exceptions turned off, text that is not JSON gives a discarded value, for which
  // `contains` is false. The lookup by pointer is therefore made only once the element is known to
  // exist.
  auto answer = nlohmann::json::parse(out, nullptr, false);
  if (!answer.contains(url) || !answer[url].is_string()) return std::nullopt;
  auto link = answer[url].get<std::string>();
  return is_share_link(link) ? std::optional(link) : std::nullopt;
}

std::optional<std::string> attempt(const HostAttempt& host, const std::string& base, const std::filesystem::path& clip,
                                   const ShareUploadOptions& options) {
  // `--fail` makes curl exit with an error on an HTTP error status; without it the error page
  // would arrive as a normal answer.
  std::vector<std::string> argv{options.curl, "-sS", "--fail", "--max-time", std::to_string(host.max_time_secs),
                                "--connect-timeout", std::to_string(options.connect_secs)};
  for (auto field : host.fields) argv.insert(argv.end(), {"-F", std::string(field)});
  // For the second host the arguments end as: -F reqtype=fileupload, -F time=72h, -F with the
  // quoted file field, then the base address joined directly to the endpoint, which brings its own
  // leading slash.
  argv.insert(argv.end(), {"-F", curl_file_field(host.file_field, clip), base + std::string(host.endpoint)});
  // curl ends the transfer at its own time limit; the runner's is only a backstop.
  const auto limit = std::chrono::seconds(host.max_time_secs + 30);
  // A row with 180 seconds gives the runner 210, so curl normally stops first and reports its own
  // failure.
  auto ran = runtime::run_process(argv, {}, limit);
  // The reason for a failure is dropped here; the caller learns only that this host gave no link.
  if (!ran || !ran->ok()) return std::nullopt;
  return link_in(host.link, ran->out);
}

}  // namespace

ShareUploadOptions share_upload_options() {
  std::error_code error;
  ShareUploadOptions options{std::filesystem::exists("/usr/bin/curl", error) ? "/usr/bin/curl" : "curl",
                             {"https://catbox.moe", "https://litterbox.catbox.moe", "https://uguu.se"}};
  const char* names[] = {"ORVEX_SHARE_HOST_A", "ORVEX_SHARE_HOST_B", "ORVEX_SHARE_HOST_C"};
  // An unset or empty variable keeps the built-in address, and each host can be replaced on its
  // own.
  for (std::size_t i = 0; i < options.hosts.size(); ++i)
    if (auto base = runtime::env_text(names[i]); !base.empty()) options.hosts[i] = base;
  const auto connect = runtime::env_text("ORVEX_SHARE_CONNECT_SECS");
  int secs = 0;
  const auto [end, parsed] = std::from_chars(connect.data(), connect.data() + connect.size(), secs);
  // The whole text must be a number: "10s" stops before the end and is ignored, as are "0" and
  // "301". In each case the default connect time stays.
  if (parsed == std::errc{} && end == connect.data() + connect.size() && secs >= 1 && secs <= 300)
    options.connect_secs = secs;
  return options;
}

std::string curl_file_field(std::string_view name, const std::filesystem::path& path) {
  // Inside double quotes curl takes every character as part of the file name, with a
  // backslash escaping a quote or a backslash.
  std::string field = std::string(name) + "=@\"";
  for (char c : path.string()) {
    // A file name a"b.mp4 is sent as a\"b.mp4 within the outer quotes; an unescaped quote would
    // end the name early.
    if (c == '"' || c == '\\') field += '\\';
    field += c;
  }
  return field + '"';
}

std::expected<std::string, std::string> upload_clip_for_sharing(const std::string& path,
                                                                std::span<const std::filesystem::path> clip_folders,
                                                                const ShareUploadOptions& options) {
  const std::string trimmed(settings::trim_white_space(path));
  std::error_code error;
  // Existence is tested before the extension, so a missing "a.txt" is reported as not found rather
  // than as the wrong kind.
  if (trimmed.empty() || !std::filesystem::exists(trimmed, error)) return std::unexpected(std::string(kNotFound));
  auto extension = file_extension(trimmed);
  if (!extension || ascii_lower(*extension) != "mp4") return std::unexpected(std::string(kOnlyMp4));
  auto checked = check_known_clip(trimmed, clip_folders);
  // The name already ends in .mp4 here, so this catches a folder with such a name or a link to
  // another kind of file.
  if (checked.check == ClipCheck::NotAClip) return std::unexpected(std::string(kOnlyMp4));
  // A clip outside the known folders gets the same text as a missing one.
  if (checked.check != ClipCheck::Clip) return std::unexpected(std::string(kNotFound));

  auto size = std::filesystem::file_size(checked.resolved, error);
  // An unknown size counts as 0, so no host is skipped for it and the hosts' own limits decide.
  if (error) size = 0;
  for (std::size_t i = 0; i < host_attempts().size(); ++i) {
    const auto& host = host_attempts()[i];
    // A clip of exactly the limit is still tried. One of 157,286,400 bytes goes to the first two
    // hosts and skips the third; one of 209,715,200 bytes can go only to the second.
    if (host.max_size && size > *host.max_size) continue;
    // The link is looked at before the exit check, so an upload that finished just as the program
    // closes still answers its link.
    if (auto link = attempt(host, options.hosts[i], checked.resolved, options)) return *link;
    // Exit ended the transfer: no further host gets the clip.
    if (runtime::helper_programs_ended()) {
      log::info(log::target::library, "share upload of {} cancelled: the program is exiting", checked.resolved.string());
      return std::unexpected(std::string(kCancelled));
    }
  }
  // Reached when each host either failed or was skipped for its size.
  return std::unexpected(std::string(kUploadFailed));
}

}  // namespace orvex::library
