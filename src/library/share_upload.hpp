#pragma once
// Sharing a saved clip: curl uploads the file to up to three public file hosts in a fixed
// order, and the first share link a host answers is the result. curl reads the file from
// disk itself; nothing of the clip is held here.
//
// Threads: blocks for up to about ten minutes (one curl process after another), so it runs
// on the blocking pool; no shared state.
#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace orvex::library {

// Seconds a host has to take the connection before its attempt fails and the next host is
// tried (an unreachable host would otherwise hold the attempt for minutes).
inline constexpr int kShareConnectSecs = 10;

struct ShareUploadOptions {
  std::string curl;                  // the program: /usr/bin/curl, else "curl" from PATH
  std::array<std::string, 3> hosts;  // base addresses of hosts A, B and C, without a trailing '/'
  int connect_secs = kShareConnectSecs;  // curl's --connect-timeout, per host
};

// The real program and hosts; ORVEX_SHARE_HOST_A, _B and _C replace the hosts' addresses,
// ORVEX_SHARE_CONNECT_SECS (1 to 300) the connect time.
ShareUploadOptions share_upload_options();

// A curl form field that sends the file at `path` as the field `name`, quoted so that
// commas, semicolons and quotes in the path are taken as part of it.
std::string curl_file_field(std::string_view name, const std::filesystem::path& path);

// Uploads the .mp4 clip at `path` (trimmed), which must be a regular file inside one of
// `clip_folders`, and answers the share link or the refusal or failure text. Once the
// program exits (runtime::end_helper_programs) the transfer ends and the answer is
// "Upload cancelled: Orvex is closing".
std::expected<std::string, std::string> upload_clip_for_sharing(const std::string& path,
                                                                std::span<const std::filesystem::path> clip_folders,
                                                                const ShareUploadOptions& options);

}  // namespace orvex::library
