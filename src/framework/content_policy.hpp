#pragma once
// The content-security policy every application page is served with, by both hosts.
// Pure function; any thread.
#include <string>
#include <string_view>

namespace orvex::framework {

// Scripts only from the app's origin and the host's own inline lines carrying `nonce`;
// connections to the app (and `socket_origin`, the page socket's origin, when the host
// has one) and to `hosted_origin`, the hosted project (also a source of pictures and
// media: its avatars show and its stored clips play in the pages), when given; pictures
// also over https (the providers' avatars), never from another plain-http origin;
// frames from http(s) and data: (a browser layer's own page, an opaque origin the
// frame's sandbox keeps from the bridge); no objects; no app page inside another page's
// frame.
std::string page_content_policy(std::string_view nonce, std::string_view socket_origin,
                                std::string_view hosted_origin = "");

}  // namespace orvex::framework
