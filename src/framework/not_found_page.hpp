#pragma once
// The "not found" page every host answers with. The windows' background is dark, and
// a page without colours of its own would show black text on it: this page sets both.
#include <string_view>

namespace orvex::framework {

inline constexpr std::string_view kNotFoundPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Not found</title>"
    "<style>html{color-scheme:dark;background:#16181d;color:#e8eaed;font-family:sans-serif}"
    "body{margin:2em}</style></head>"
    "<body><p>not found</p></body></html>";

}  // namespace orvex::framework
