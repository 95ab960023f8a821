#pragma once
// The page a browser gets when it reloads a window's page of a run that has ended: the
// token it carries is gone with that run. It says so in the application's look and tells
// where the running program lists its windows' addresses; it never carries the token.
// Pure functions, any thread.
#include <string>
#include <string_view>

namespace orvex::framework::http {

// `text` with &, <, >, " and ' written as HTML character references.
std::string html_escaped(std::string_view text);

// The page for a load of `path` (/w/<label>/...) refused for want of this run's token;
// `run_file` is this run's run file (empty when none is written).
std::string restarted_page(std::string_view path, std::string_view run_file);

}  // namespace orvex::framework::http
