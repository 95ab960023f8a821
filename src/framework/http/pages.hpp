#pragma once
// The windows' pages (GET /w/<label>/<path>) from the App's embedded table, and the
// bridge script that only those pages are given.
#include <libsoup/soup.h>

#include <string>
#include <string_view>

namespace orvex::framework {
class App;
}

namespace orvex::framework::http {

inline constexpr std::string_view kBridgePath = "/__orvex/bridge.js";

// The page with the bridge's script tags at the start of its <head>; without a head,
// at the start of the document (after a doctype, which must stay first). The tags carry
// `nonce`, the one the page's content-security policy allows.
std::string inject_bridge(std::string_view html, std::string_view label, std::string_view nonce,
                          std::string_view start_line = "");

// `rest` is the request path after "/w/" (still percent-encoded).
void serve_window_file(App& app, SoupServerMessage* msg, std::string_view rest);
void serve_bridge(SoupServerMessage* msg);

}  // namespace orvex::framework::http
