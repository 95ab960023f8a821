// Builds the pages' content-security policy from one table of directives.
#include "framework/content_policy.hpp"

#include <array>
#include <utility>

namespace orvex::framework {

namespace {

// The hosted project's API and realtime addresses.
constexpr std::string_view kHostedProject = "https://*.supabase.co wss://*.supabase.co";

}  // namespace

std::string page_content_policy(std::string_view nonce, std::string_view socket_origin) {
  const std::string scripts = "'self' 'nonce-" + std::string(nonce) + "'";
  std::string connect = "'self'";
  if (!socket_origin.empty()) connect.append(" ").append(socket_origin);
  connect.append(" ").append(kHostedProject);
  const std::array<std::pair<std::string_view, std::string>, 11> directives{{
      {"default-src", "'self'"},
      {"script-src", scripts},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: http: https:"},
      {"media-src", "'self' data: blob:"},
      {"font-src", "'self' data: blob:"},
      {"connect-src", connect},
      {"frame-src", "http: https:"},
      {"object-src", "'none'"},
      {"frame-ancestors", "'none'"},
      {"base-uri", "'none'"},
  }};
  std::string policy;
  for (const auto& [name, value] : directives) {
    if (!policy.empty()) policy += "; ";
    policy.append(name).append(" ").append(value);
  }
  return policy;
}

}  // namespace orvex::framework
