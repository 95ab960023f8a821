#pragma once
// Who may talk to the server: a request must name our own Host (against DNS
// rebinding), come from our own origin when it says where it comes from, and carry
// the per-run token.
#include <libsoup/soup.h>

#include <cstdint>
#include <expected>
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
// "127.0.0.1:<port>" or "localhost:<port>".
bool host_allowed(std::string_view host, std::uint16_t port);
// "http://127.0.0.1:<port>" or "http://localhost:<port>".
bool origin_allowed(std::string_view origin, std::uint16_t port);
// Every value of the cookie `name` in a Cookie header.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name);

// Runs before any handler. Refuses (403) a foreign Host or Origin, a cross-site fetch
// and a missing or wrong token; answers a page load with a good ?token= with a 303 to
// the same page without it, setting the token cookie. True: the request goes on.
bool admit(SoupServerMessage* msg, std::string_view token, std::uint16_t port);

}  // namespace orvex::framework::http
