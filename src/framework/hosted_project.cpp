/*
 * Works out which url and key the pages are given and writes them as a line of script. The build's
 * values stand unless an environment variable replaces them, and only the replacements are checked
 * here. A url passes through hosted_origin, which rebuilds it in one canonical spelling, and a key
 * through hosted_key_ok. The two are judged separately, so refusing one does not undo the other.
 */
#include "framework/hosted_project.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework {

namespace {

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

bool loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  // With <=, a trailing dot still yields a last, empty part, so "127.0.0." is refused.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int value = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> hosted_origin(std::string_view text) {
  if (text.ends_with("/")) text.remove_suffix(1);
  bool secure = text.starts_with("https://");
  if (!secure && !text.starts_with("http://")) return std::nullopt;
  auto authority = text.substr(secure ? 8 : 7);
  std::string_view host = authority, port;
  // Taken before the search for a colon, which would otherwise split the address inside its
  // brackets.
  if (authority.starts_with("[::1]")) {
    host = authority.substr(0, 5);
    if (authority.size() > 5) {
      if (authority[5] != ':') return std::nullopt;
      port = authority.substr(6);
      if (port.empty()) return std::nullopt;
    }
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // A colon must be followed by a port, so further down an empty port can only mean that none
      // was given.
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), host_char) || host.front() == '.' ||
        host.front() == '-' || host.find("..") != std::string_view::npos)
      return std::nullopt;
  }
  if (!port.empty()) {
    int value = 0;
    // from_chars accepts a numeric prefix; comparing end with the end of the text is what refuses
    // "8443/x".
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value < 1 || value > 65535 || port.size() > 5)
      return std::nullopt;
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!secure && !loopback(lower)) return std::nullopt;
  return std::string(secure ? "https://" : "http://") + lower + (port.empty() ? "" : ":" + std::string(port));
}

bool hosted_key_ok(std::string_view text) {
  return !text.empty() && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

HostedProject read_hosted_project() {
  HostedProject project{ORVEX_SUPABASE_URL, ORVEX_SUPABASE_KEY};
  // Asks getenv directly because set-but-empty differs from unset: it returns before SUPABASE_KEY
  // is looked at, dropping the build's key too.
  if (const char* set = std::getenv("SUPABASE_URL"); set != nullptr && *set == '\0') {
    log::warn(log::target::startup, "SUPABASE_URL is set empty: no hosted project this run");
    return {"", ""};
  }
  if (auto url = runtime::env_text("SUPABASE_URL"); !url.empty()) {
    if (auto origin = hosted_origin(url)) {
      project.url = *origin;
    } else {
      log::warn(log::target::startup, "SUPABASE_URL {} refused (https://host[:port], or http:// only on a loopback host, "
                "without path, quotes, blanks or ';'); using {}", nlohmann::json(url).dump(), project.url);
    }
  }
  if (auto key = runtime::env_text("SUPABASE_KEY"); !key.empty()) {
    if (hosted_key_ok(key)) project.key = key;
    else log::warn(log::target::startup, "SUPABASE_KEY refused (letters, digits, '_', '-' and '.' only); using the build's key");
  }
  return project;
}

std::string hosted_project_script(const HostedProject& project) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, on which dump would throw by
  // default.
  auto json = nlohmann::json{{"url", project.url}, {"key", project.key}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return "window.__ORVEX_HOSTED__=Object.freeze(" + out + ");";
}

}  // namespace orvex::framework
