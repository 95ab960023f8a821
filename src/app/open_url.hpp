#pragma once
// Opening a web or Discord address, or a local page, in the user's browser (or the
// Discord client).
#include <expected>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace orvex::app {

// Trims the address; only "http://", "https://" and "discord://" addresses (exact case)
// are opened, and only with a host and without control characters. Errors: "Unsupported URL
// scheme", "Invalid URL", or the shell's refusal with its code.
std::expected<void, std::string> open_url_in_browser(std::string_view url);

// Opens a local page (an absolute path) in the user's browser, as the shell opens a
// document. Errors: "Unsupported URL scheme" for anything else, or the shell's refusal.
std::expected<void, std::string> open_page_in_browser(std::string_view path);

// open_url_in_browser on the runtime's blocking pool; a job that fails to finish gives
// the runtime's description of the failure.
runtime::Task<std::expected<void, std::string>> open_url_async(runtime::Runtime& rt, std::string url);

}  // namespace orvex::app
