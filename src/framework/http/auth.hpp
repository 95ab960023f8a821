#pragma once
// Who may talk to the server: a request must name our own Host (against DNS
// rebinding), come from our own origin when it says where it comes from, and carry
// the per-run token. Our own name is <label>.orvex.localhost, the label random and
// kept per installation: cookies are not kept apart by port, so a common name would send
// the token cookie to every local server on it. Other users never reach these checks:
// their connections are closed at accept (peer.hpp). UI thread (the request
// handlers); make_token, make_label and same_token on any thread.
#include <libsoup/soup.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::framework::http {

inline constexpr std::string_view kTokenCookie = "orvex_token";
inline constexpr const char* kTokenHeader = "X-Orvex-Token";

// 32 random bytes from getrandom, as 64 hex digits.
std::expected<std::string, std::string> make_token();
// 16 random bytes (128 bits), as 32 hex digits: a label of the host's own name.
std::expected<std::string, std::string> make_label();
// 32 lower-case hex digits, as make_label makes them.
bool valid_label(std::string_view label);
// "<label>.orvex.localhost"
std::string host_name(std::string_view label);
// Constant-time in the contents; false when expected is empty.
bool same_token(std::string_view given, std::string_view expected);
// "127.0.0.1:<port>" or "<name>:<port>", `name` being our own (host_name).
bool host_allowed(std::string_view host, std::string_view name, std::uint16_t port);
// "http://127.0.0.1:<port>" or "http://<name>:<port>".
bool origin_allowed(std::string_view origin, std::string_view name, std::uint16_t port);
// Every value of the cookie `name` in a Cookie header.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name);

// Why a request is refused (403), decided on its head: a foreign Host or Origin, a
// cross-site fetch, a missing or wrong token (a page load may carry it as ?token=).
std::optional<std::string_view> refusal(SoupServerMessage* msg, std::string_view token, std::string_view name,
                                        std::uint16_t port);
// A page load with a good ?token= is answered with a 303 (true): on our own name to the
// same page without the token, setting the HttpOnly SameSite=Strict token cookie (for
// that name only); on 127.0.0.1 to the same page on our own name, so the cookie is never
// set for 127.0.0.1.
bool login(SoupServerMessage* msg, std::string_view token, std::string_view name, std::uint16_t port);

}  // namespace orvex::framework::http
