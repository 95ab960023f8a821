// Builds the pages' content-security policy from one table of directives.
#include "framework/content_policy.hpp"

#include <array>
#include <utility>

namespace orvex::framework {

std::string page_content_policy(std::string_view nonce, std::string_view socket_origin,
                                std::string_view hosted_origin) {
  const std::string scripts = "'self' 'nonce-" + std::string(nonce) + "'";
  std::string connect = "'self'";
  // Pictures and media over plain http come only from the app and the hosted project:
  // anything else on http is another local server, which a picture's request would tell
  // our name. The providers' avatars come over https.
  std::string media = "'self' data: blob:";
  std::string images = media + " https:";
  if (!socket_origin.empty()) connect.append(" ").append(socket_origin);
  if (!hosted_origin.empty()) {
    connect.append(" ").append(hosted_origin);
    media.append(" ").append(hosted_origin);
    images.append(" ").append(hosted_origin);
  }
  const std::array<std::pair<std::string_view, std::string>, 11> directives{{
      {"default-src", "'self'"},
      {"script-src", scripts},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", images},
      {"media-src", media},
      {"font-src", "'self' data: blob:"},
      {"connect-src", connect},
      {"frame-src", "http: https: data:"},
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
