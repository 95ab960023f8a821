#include "framework/http/auth.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ranges>

#include <fmt/format.h>

#include "framework/http/limits.hpp"
#include "framework/http/message.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

bool local_authority(std::string_view authority, std::string_view own_name, std::uint16_t port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
  auto name = authority.substr(0, colon);
  return name == "127.0.0.1" || (!own_name.empty() && iequals(name, own_name));
}

std::expected<std::string, std::string> random_hex(std::size_t count) {
  std::array<unsigned char, 32> bytes{};
  if (count > bytes.size()) return std::unexpected(std::string("too many random bytes asked for"));
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
  // is filled. Another error is returned to the caller, with no weaker source to fall back on.
  while (filled < count) {
    ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("getrandom failed: {}", std::strerror(errno)));
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (std::size_t i = 0; i < count; ++i) hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}

bool is_page_load(SoupServerMessage* msg) { return is_read(msg) && request_path(msg).starts_with("/w/"); }

bool token_in_header_or_cookie(SoupServerMessage* msg, std::string_view token) {
  // A wrong header does not refuse the request by itself; the cookies are still tried.
  if (auto header = request_header(msg, kTokenHeader); header && same_token(*header, token)) return true;
  auto cookies = request_header(msg, "Cookie");
  if (!cookies) return false;
  bool found = false;  // looks at every value, however early one matches
  // same_token stands left of || so that it runs even after a match; swapped, the comparison would
  // be skipped once found is true.
  for (auto value : cookie_values(*cookies, kTokenCookie)) found = same_token(value, token) || found;
  return found;
}

// A fetch that the browser itself marks as coming from another site (another port
// of 127.0.0.1 is the same site, but not the same origin).
bool foreign_fetch(SoupServerMessage* msg) {
  // A missing header is not counted as foreign, since clients other than browsers need not send
  // it; "same-origin" and "none" pass as well.
  auto site = request_header(msg, "Sec-Fetch-Site");
  return site && (*site == "cross-site" || *site == "same-site");
}

// Why a request is refused whatever token it carries, if it is.
std::optional<std::string_view> foreign(SoupServerMessage* msg, std::string_view name, std::uint16_t port) {
  auto host = request_header(msg, "Host");
  if (!host || !host_allowed(*host, name, port)) return "foreign Host";
  // Origin may be absent, unlike Host, because browsers leave it out of ordinary navigations. When
  // sent it must match, so "null" is refused.
  auto origin = request_header(msg, "Origin");
  if (origin && !origin_allowed(*origin, name, port)) return "foreign Origin";
  if (foreign_fetch(msg)) return "cross-site fetch";
  return std::nullopt;
}

bool good_page_token(SoupServerMessage* msg, std::string_view token) {
  // The query token counts for page loads only; other requests need the header or the cookie.
  if (!is_page_load(msg)) return false;
  auto given = query_value(request_query(msg), "token");
  return given && same_token(*given, token);
}

bool on_own_name(SoupServerMessage* msg, std::string_view name) {
  auto host = request_header(msg, "Host").value_or("");
  // Cuts the port off without checking it, which refusal has done by the time login runs.
  return iequals(host.substr(0, host.rfind(':')), name);
}

void redirect_setting_cookie(SoupServerMessage* msg, std::string_view token) {
  std::string location(request_path(msg));
  if (auto rest = query_without(request_query(msg), "token"); !rest.empty()) location += "?" + rest;
  see_other(msg, location);
  auto* headers = soup_server_message_get_response_headers(msg);
  // With no Domain attribute the cookie stays with this exact host, and with no Max-Age or Expires
  // it is a session cookie. Path=/ lets it reach routes outside /w/ too.
  auto cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token);
  soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
}

}  // namespace

std::expected<std::string, std::string> make_token() { return random_hex(32); }

std::expected<std::string, std::string> make_label() { return random_hex(16); }

bool valid_label(std::string_view label) {
  return label.size() == 32 && std::ranges::all_of(label, [](char c) { return g_ascii_isdigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string host_name(std::string_view label) { return fmt::format("{}.{}", label, kHostDomain); }

// The loop runs over expected, so its length does not depend on the text given. For "abcd" against
// "abc" the loop finds no difference, and the size flag alone makes the result false. An empty
// expected is refused first, as an empty given would otherwise equal it.
bool same_token(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  unsigned diff = given.size() != expected.size() ? 1u : 0u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned>(static_cast<unsigned char>(g) ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool host_allowed(std::string_view host, std::string_view name, std::uint16_t port) {
  return local_authority(host, name, port);
}

bool origin_allowed(std::string_view origin, std::string_view name, std::uint16_t port) {
  constexpr std::string_view scheme = "http://";
  return origin.starts_with(scheme) && local_authority(origin.substr(scheme.size()), name, port);
}

// The views point into header, so they are valid only as long as its text. From a=1;
// orvex_token="x" the name orvex_token gives x, without the quotes.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string_view> values;
  for (auto part : header | std::views::split(';')) {
    std::string_view pair(part.begin(), part.end());
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    // Splits at the first '=' only, so a value may itself contain '='.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    auto value = pair.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    values.push_back(value);
  }
  return values;
}

std::optional<std::string_view> refusal(SoupServerMessage* msg, std::string_view token, std::string_view name,
                                        std::uint16_t port) {
  if (auto why = foreign(msg, name, port)) return why;
  if (good_page_token(msg, token) || token_in_header_or_cookie(msg, token)) return std::nullopt;
  // screen in gate.cpp compares this exact text to choose the restart page; the two must change
  // together.
  return "no valid token";
}

bool login(SoupServerMessage* msg, std::string_view token, std::string_view name, std::uint16_t port) {
  // Tested again because refusal may have accepted a cookie or header instead. Such a request is
  // left unanswered here, and this also ends the redirects: the last address carries no token.
  if (!good_page_token(msg, token)) return false;
  if (on_own_name(msg, name)) {
    redirect_setting_cookie(msg, token);
  } else {
    // The cookie is only ever set for our own name: the same page there, token and all.
    std::string location = fmt::format("http://{}:{}{}", name, port, request_path(msg));
    if (auto query = request_query(msg); !query.empty()) location += fmt::format("?{}", query);
    see_other(msg, location);
  }
  return true;
}

}  // namespace orvex::framework::http
