// Splitting an update address; see url.hpp. Pure; any thread.
#include "updater/url.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "settings/text.hpp"

namespace orvex::updater {
namespace {

// One or more decimal digits, optionally after a single "+", fitting 16 bits.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A second sign is refused here, so "+8080" gives 8080 but "++80" fails, as does the empty text
  // of "host:".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Refuses trailing characters as in "80a" and values above 65535. Port 0 is accepted.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_http_url(std::string_view url) {
  const std::string_view trimmed = settings::trim_white_space(url);
  ParsedUrl out;
  std::string_view rest;
  if (trimmed.starts_with("https://")) {
    out.secure = true;
    out.port = 443;
    rest = trimmed.substr(8);
  } else if (trimmed.starts_with("http://")) {
    out.port = 80;
    rest = trimmed.substr(7);
  } else {
    return std::unexpected(fmt::format("Unsupported URL scheme: {}", trimmed));
  }
  // The path is split off before the search for a colon, so a colon in the path or query is not
  // mistaken for a port.
  const auto slash = rest.find('/');
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = rest.substr(0, slash);
  // The first colon ends the host. A bracketed address such as "[::1]" therefore fails with the
  // port error, its port text being ":1]".
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const auto port = read_port(host.substr(colon + 1));
    if (!port) return std::unexpected(fmt::format("Invalid port in URL: {}", trimmed));
    out.port = *port;
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(fmt::format("Empty host in URL: {}", trimmed));
  out.host = std::string(host);
  return out;
}

}  // namespace orvex::updater
