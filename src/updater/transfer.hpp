#pragma once
// Moving bytes from the update server: the manifest into memory, the new executable into
// the staged file with its digest and progress events. Runs on one blocking-pool thread
// for the whole update; the download context belongs to that thread.
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "updater/http_get.hpp"
#include "updater/sha256.hpp"

namespace orvex::updater {

// Resolve, connect, send, receive; the whole transfer; the low-speed limit. The splash
// waits on the manifest, so it gets seconds; the executable gets minutes.
inline constexpr HttpTimeouts kManifestTimeouts{std::chrono::milliseconds(3500),
                                                std::chrono::milliseconds(3500),
                                                std::chrono::milliseconds(10000),
                                                std::chrono::milliseconds(6000),
                                                std::chrono::seconds(15),
                                                64,
                                                std::chrono::seconds(10)};
inline constexpr HttpTimeouts kDownloadTimeouts{std::chrono::milliseconds(5000),
                                                std::chrono::milliseconds(5000),
                                                std::chrono::milliseconds(10000),
                                                std::chrono::milliseconds(30000),
                                                std::chrono::minutes(15),
                                                8 * 1024,
                                                std::chrono::seconds(60)};

// The largest manifest and executable taken; a larger one ends its transfer (announced by
// its Content-Length, at once).
inline constexpr std::uint64_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxExecutableBytes = 512ull * 1024 * 1024;

// The update server's host name (with an optional ":port"): ORVEX_UPDATE_HOST, else the
// maker's server, fixed by the build.
std::string update_host();
// Certificate authorities for the update server instead of the system's:
// ORVEX_UPDATE_CA_FILE; empty when unset.
std::string update_ca_file();
// "https://{host}/updates/latest.json".
std::string manifest_url(std::string_view host);

// What the self-update flow lends to one download; everything outlives it.
struct UpdateDownloadContext {
  std::uint64_t captured = 0;          // leading bytes captured, at most 2
  std::array<std::uint8_t, 2> head{};  // the bytes themselves
  Sha256& digest;
  std::FILE* file;  // open, empty, unbuffered
  std::uint8_t last_percent = 0;
  framework::App& app;
  std::string_view version;  // offered, for the progress title
};

// GET of the manifest into memory. Error beyond the usual: "Update manifest is larger than
// 64 KiB".
std::expected<std::vector<std::uint8_t>, std::string> fetch_update_manifest(
    const HttpGet& http, std::string_view url, const HttpTimeouts& timeouts = kManifestTimeouts);

// GET of `url` streamed into the context's file, hashed, with progress events. Does not
// close the file; a partial file stays for the caller. Error beyond the usual: "Update is
// larger than 512 MiB".
std::expected<void, std::string> download_update_to_file(const HttpGet& http, std::string_view url,
                                                         UpdateDownloadContext& context,
                                                         std::uint64_t max_bytes = kMaxExecutableBytes);

// The download's percent for a known total: 4 + min(88, downloaded * 88 / total), the
// product saturating instead of wrapping.
std::uint8_t download_percent(std::uint64_t downloaded, std::uint64_t total);

}  // namespace orvex::updater
