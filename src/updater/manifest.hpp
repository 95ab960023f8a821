#pragma once
// The update server's manifest and version numbers. Pure; any thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace orvex::updater {

struct UpdateManifest {
  std::string version;     // required
  std::string notes;       // carried, not shown
  std::string exe_url;     // empty: nothing to download
  std::string exe_sha256;  // hexadecimal, any case, blanks around allowed
};

// Reads the manifest from a body, after dropping a leading UTF-8 byte-order mark: an
// object (unknown keys ignored, a field given twice fails) or an array of the four values
// in order. The error is the JSON reader's message.
std::expected<UpdateManifest, std::string> read_update_manifest(std::span<const std::uint8_t> body);

using VersionTriple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// (major, minor, patch) of a version text: blanks and leading "v"/"V" dropped, cut at the
// first "-" or "+", pieces that are missing, empty, not decimal or too large count as 0.
VersionTriple parse_version_triple(std::string_view version);

}  // namespace orvex::updater
