#pragma once
// Who may talk to the server: a request must name our own Host (against DNS
// rebinding), come from our own origin when it says where it comes from, and carry
// the per-run token. UI thread (the request handlers).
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
// Constant-time in the contents; false when expected is empty.
bool same_token(std::string_view given, std::string_view expected);
// "127.0.0.1:<port>" or "orvex.localhost:<port>".
bool host_allowed(std::string_view host, std::uint16_t port);
// "http://127.0.0.1:<port>" or "http://orvex.localhost:<port>".
bool origin_allowed(std::string_view origin, std::uint16_t port);
// Every value of the cookie `name` in a Cookie header.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name);

// Why a request is refused (403), decided on its head: a foreign Host or Origin, a
// cross-site fetch, a missing or wrong token (a page load may carry it as ?token=).
std::optional<std::string_view> refusal(SoupServerMessage* msg, std::string_view token, std::uint16_t port);
// A page load with a good ?token= is answered with a 303 (true): on our own name to the
// same page without the token, setting the HttpOnly SameSite=Strict token cookie; on
// 127.0.0.1 to the same page on our own name, so the cookie is never set for 127.0.0.1.
bool login(SoupServerMessage* msg, std::string_view token, std::uint16_t port);

}  // namespace orvex::framework::http
