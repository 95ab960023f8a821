#include "app/open_url.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "platform/shell.hpp"
#include "settings/text.hpp"

namespace orvex::app {

namespace {

std::expected<void, std::string> shell_open_checked(std::string_view target) {
  const auto code = platform::shell_open(target);
  if (code <= 32) return std::unexpected(fmt::format("Failed to open browser URL (ShellExecuteW code {})", code));
  return {};
}

// An address the shell may take whole: no control characters (a line break or a NUL would
// cut it or start another line of what the shell hands it on), and a host after "://".
bool names_a_host(std::string_view address) {
  if (std::ranges::any_of(address, [](unsigned char c) { return c < 0x20 || c == 0x7F; })) return false;
  auto authority = address.substr(address.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && !authority.starts_with(':');
}

}  // namespace

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  const auto target = settings::trim_white_space(url);
  if (!target.starts_with("https://") && !target.starts_with("http://") && !target.starts_with("discord://"))
    return std::unexpected(std::string("Unsupported URL scheme"));
  if (!names_a_host(target)) return std::unexpected(std::string("Invalid URL"));
  return shell_open_checked(target);
}

std::expected<void, std::string> open_page_in_browser(std::string_view path) {
  if (!std::filesystem::path(path).is_absolute()) return std::unexpected(std::string("Unsupported URL scheme"));
  return shell_open_checked(path);
}

runtime::Task<std::expected<void, std::string>> open_url_async(runtime::Runtime& rt, std::string url) {
  // A job that fails to finish is answered with its failure, caught where it ran.
  auto job = [url = std::move(url)]() -> std::expected<void, std::string> {
    try {
      return open_url_in_browser(url);
    } catch (...) {
      return std::unexpected(detail::failed_task_text(std::current_exception()));
    }
  };
  auto opened = co_await rt.blocking(std::move(job));
  co_return opened;
}

}  // namespace orvex::app
