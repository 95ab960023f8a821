#pragma once
// Splitting an update address into what a connection needs. Pure; any thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvex::updater {

struct ParsedUrl {
  std::string host;  // as written: no case folding, no decoding
  std::uint16_t port = 0;
  bool secure = false;
  std::string path;  // from the first "/" after the host, query and fragment included
};

// Accepts only "https://" and "http://" (lower case) after trimming blanks. Errors quote the
// trimmed address: "Unsupported URL scheme: {}", "Invalid port in URL: {}", "Empty host in
// URL: {}".
std::expected<ParsedUrl, std::string> parse_http_url(std::string_view url);

}  // namespace orvex::updater
