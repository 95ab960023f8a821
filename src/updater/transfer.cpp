// The manifest and executable transfers; see transfer.hpp. One blocking-pool thread.
#include "updater/transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "runtime/env.hpp"
#include "updater/progress.hpp"
#include "runtime/os_error.hpp"

namespace orvex::updater {
namespace {

// Moves the manifest into memory and the executable into an open file, both through one helper
// that parses the address and runs the request. Each transfer supplies a sink that checks the size
// cap before it keeps a chunk, and an error from the sink ends the request. The download sink also
// captures the leading bytes, feeds the digest, writes the file and reports progress, with its
// running state in the caller's context. That context must start fresh for each download, because
// nothing here resets it.
constexpr double kMegabyte = 1048576.0;

std::expected<void, std::string> get(const HttpGet& http, std::string_view url, const HttpTimeouts& timeouts,
                                     const BodySink& sink) {
  const auto parsed = parse_http_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return http.get(*parsed, timeouts, sink);
}

// The whole chunk to the file; interrupted writes are retried.
std::expected<void, std::string> write_all(std::FILE* file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // fwrite need not set errno on a short write, so it is cleared first; a zero afterwards means
    // that no cause is known.
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Drops what was accepted before looking at the error, so a retry continues at the next byte
    // and repeats none.
    bytes = bytes.subspan(written);
    if (bytes.empty()) break;
    const int error = errno;
    if (error == EINTR) {
      // The stream's error flag stays set until cleared, even when the retry succeeds.
      std::clearerr(file);
      continue;
    }
    if (error == 0) return std::unexpected(std::string("Disk write error: failed to write whole buffer"));
    return std::unexpected(
        "Disk write error: " + runtime::os_error_text(error));
  }
  return {};
}

void report_progress(UpdateDownloadContext& context, std::uint64_t downloaded, std::uint32_t total) {
  const auto title = fmt::format("Downloading Orvex v{}…", context.version);
  if (total == 0) {
    // Without a total there is no real percentage, so 50 stands in and is sent once, not for each
    // chunk.
    if (context.last_percent == 50) return;
    context.last_percent = 50;
    emit_update_progress(context.app, "downloading", title,
                         fmt::format("{:.2f} MB downloaded", static_cast<double>(downloaded) / kMegabyte), 50);
    return;
  }
  const std::uint8_t percent = download_percent(downloaded, total);
  // One event per whole percent, however small the chunks are. The lowest value is 4 and the
  // context starts at 0, so the first chunk is reported.
  if (percent == context.last_percent) return;
  context.last_percent = percent;
  emit_update_progress(context.app, "downloading", title,
                       fmt::format("{:.2f} / {:.2f} MB", static_cast<double>(downloaded) / kMegabyte,
                                   static_cast<double>(total) / kMegabyte),
                       percent);
}

// Whether a body would pass `cap` with this chunk, or announced (`total`) that it will.
bool over_cap(std::uint64_t held, std::size_t chunk, std::uint32_t total, std::uint64_t cap) {
  // Written as a subtraction so that held plus chunk cannot wrap, with min keeping the difference
  // from going below zero. For a cap of 65536 with 65000 held, 536 more bytes fit and 537 do not.
  // A total of 0, meaning unknown, passes the first test.
  return total > cap || chunk > cap - std::min(held, cap);
}

// "64 KiB", "512 MiB": a cap as the error texts name it.
std::string size_text(std::uint64_t bytes) {
  // The largest unit that divides evenly is used, so nothing is rounded: 65536 gives "64 KiB",
  // while 1572864 gives "1536 KiB".
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

#ifndef ORVEX_UPDATE_HOST
#error "ORVEX_UPDATE_HOST (the update server's host name) is set by the build"
#endif

std::string update_host() {
  auto host = runtime::env_text("ORVEX_UPDATE_HOST");
  return host.empty() ? std::string(ORVEX_UPDATE_HOST) : host;
}

std::string update_ca_file() { return runtime::env_text("ORVEX_UPDATE_CA_FILE"); }

std::string manifest_url(std::string_view host) { return fmt::format("https://{}/updates/latest.json", host); }

std::uint8_t download_percent(std::uint64_t downloaded, std::uint64_t total) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The total must not be zero; report_progress handles that case before calling. Half of a file
  // gives 4 + 44 = 48 and a complete one 92, leaving the rest of the scale to later stages.
  const std::uint64_t product = downloaded > kMax / 88 ? kMax : downloaded * 88;
  return static_cast<std::uint8_t>(4 + std::min<std::uint64_t>(88, product / total));
}

std::expected<std::vector<std::uint8_t>, std::string> fetch_update_manifest(const HttpGet& http, std::string_view url,
                                                                           const HttpTimeouts& timeouts) {
  std::vector<std::uint8_t> body;
  body.reserve(1024);
  auto fetched = get(http, url, timeouts,
                     [&](std::span<const std::uint8_t> chunk, std::uint32_t total) -> std::expected<void, std::string> {
                       // Checked before the insert, so the body in memory stays within the cap
                       // even when no length was announced.
                       if (over_cap(body.size(), chunk.size(), total, kMaxManifestBytes))
                         return std::unexpected(fmt::format("Update manifest is larger than {}", size_text(kMaxManifestBytes)));
                       body.insert(body.end(), chunk.begin(), chunk.end());
                       return {};
                     });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<void, std::string> download_update_to_file(const HttpGet& http, std::string_view url,
                                                         UpdateDownloadContext& context, std::uint64_t max_bytes) {
  std::uint64_t downloaded = 0;
  return get(http, url, kDownloadTimeouts,
             [&](std::span<const std::uint8_t> chunk, std::uint32_t total) -> std::expected<void, std::string> {
               if (over_cap(downloaded, chunk.size(), total, max_bytes))
                 return std::unexpected(fmt::format("Update is larger than {}", size_text(max_bytes)));
               // The first chunk may hold a single byte, so the capture carries on across chunks
               // until both places are filled.
               for (std::size_t i = 0; context.captured < context.head.size() && i < chunk.size(); ++i)
                 context.head[context.captured++] = chunk[i];
               context.digest.update(chunk);
               downloaded += chunk.size();
               // The digest has already taken this chunk; a failed write ends the transfer, so
               // digest and file agree only after success.
               if (auto written = write_all(context.file, chunk); !written) return written;
               report_progress(context, downloaded, total);
               return {};
             });
}

}  // namespace orvex::updater
