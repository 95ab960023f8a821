// See restart_page.hpp.
#include "framework/http/restart_page.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvex::framework::http {

namespace {

// The window's label of a page path, "/w/<label>/..."; "main" when there is none or it
// holds more than letters, digits, '-' and '_' (it is shown inside a shell command).
std::string_view window_label(std::string_view path) {
  // Other paths have no label to read, and the substr(3) below relies on this prefix being
  // present.
  if (!path.starts_with("/w/")) return "main";
  auto label = path.substr(3);
  // Cuts at the first slash or question mark: "/w/editor/index.html" and "/w/editor?x=1" both give
  // "editor". With neither present, the whole remainder is the label.
  label = label.substr(0, label.find_first_of("/?"));
  const bool plain = std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  // all_of is true for an empty range, so emptiness needs its own test. The path is not decoded
  // here: "a%20b" fails on its '%' and becomes "main".
  return label.empty() || !plain ? std::string_view("main") : label;
}

// The theme's colours (ui/shared/css/theme.css), inline: the page loads nothing.
constexpr std::string_view kStyle =
    "html{background:#07060d;color:#f6f6fb;color-scheme:dark}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font:14px \"Segoe UI\",\"Inter\",system-ui,sans-serif;"
    "background:radial-gradient(60% 50% at 50% 0%,rgba(139,92,246,.18),transparent 70%)}"
    "main{max-width:560px;margin:24px;padding:28px 32px;border-radius:16px;"
    "border:1px solid rgba(167,139,250,.3);box-shadow:inset 0 1px 0 rgba(224,231,255,.12);"
    "background:linear-gradient(180deg,rgba(139,92,246,.065),rgba(18,16,30,.72))}"
    "h1{margin:0 0 12px;font-size:20px;background:linear-gradient(135deg,#8b5cf6,#6366f1 56%,#38bdf8);"
    "-webkit-background-clip:text;background-clip:text;color:transparent}"
    "p{margin:10px 0;color:#b6b4cf;line-height:1.5}"
    "code{display:block;margin:8px 0;padding:10px 12px;border-radius:8px;background:#0e0c18;"
    "color:#22d3a0;font:12px ui-monospace,monospace;white-space:pre-wrap;word-break:break-all;user-select:all}";

}  // namespace

// Each input character is looked at once and the output is never rescanned, so the '&' of an
// inserted reference is not escaped again: "a<b&c" gives "a&lt;b&amp;c".
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string restarted_page(std::string_view path, std::string_view run_file) {
  const auto label = html_escaped(window_label(path));
  std::string where;
  // Without a run file there is no path to show or search, so the page points to the log instead.
  if (run_file.empty()) {
    where = "<p>Open the address the program's log names for this window.</p>";
  } else {
    // Escaped once here, then used twice: as displayed text and as the grep command's file
    // argument. The browser turns the references back into the plain characters, so the command is
    // shown and copied with the real path. For the label "main" the pattern matches an address
    // containing /w/main/ up to the next double quote.
    const auto file = html_escaped(run_file);
    where = fmt::format(
        "<p>The running program lists each window's address in its run file:</p><code>{0}</code>"
        "<p>Open the address listed there for <b>{1}</b>; this command prints it:</p>"
        "<code>grep -o 'http://[^\"]*/w/{1}/[^\"]*' '{0}'</code>",
        file, label);
  }
  // The style goes in as an argument, not as part of the format string, because fmt would read its
  // CSS braces as placeholders. The same holds for the block built above, whose text is inserted
  // as it stands.
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>Orvex restarted</title>"
      "<style>{}</style></head>\n<body><main><h1>Orvex restarted</h1>"
      "<p>This page belongs to a run of Orvex that has ended, and its access ended with it. "
      "Reloading it will not bring it back.</p>{}</main></body></html>\n",
      kStyle, where);
}

}  // namespace orvex::framework::http
