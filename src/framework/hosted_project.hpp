#pragma once
// The hosted project the pages talk to (accounts, social tables, storage): its origin and
// publishable key. Build settings (SUPABASE_URL, SUPABASE_KEY) that the environment
// variables of the same names may replace for one run; read once at start into the
// App's configuration, from which both hosts take the pages' policy and the line that
// hands {url, key} to the page, so the two cannot disagree. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace orvex::framework {

struct HostedProject {
  std::string url;  // an origin: "https://host[:port]", or "http://" on a loopback host
  std::string key;
};

// The origin in its canonical form (one trailing "/" dropped), or none when the text is
// not one: https with a host and optional port, or http only on 127.0.0.0/8, localhost
// or [::1]; no path, query, fragment, credentials, quotes, blanks or ';'.
std::optional<std::string> hosted_origin(std::string_view text);
// A publishable key: letters, digits, '_', '-' and '.', at most 256 characters.
bool hosted_key_ok(std::string_view text);

// The build's values, replaced by SUPABASE_URL / SUPABASE_KEY when those are set and
// valid; a refused override is logged and the build value kept. SUPABASE_URL set to the
// empty text means no hosted project this run: both values empty.
HostedProject read_hosted_project();

// The page's script line: window.__ORVEX_HOSTED__ = {"url": ..., "key": ...} (frozen).
std::string hosted_project_script(const HostedProject& project);

}  // namespace orvex::framework
