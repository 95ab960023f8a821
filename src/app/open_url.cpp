#include "app/open_url.hpp"

#include <exception>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "platform/shell.hpp"
#include "settings/text.hpp"

namespace orvex::app {

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  const auto target = settings::trim_white_space(url);
  if (!target.starts_with("https://") && !target.starts_with("http://") && !target.starts_with("discord://"))
    return std::unexpected(std::string("Unsupported URL scheme"));
  const auto code = platform::shell_open(target);
  if (code <= 32) return std::unexpected(fmt::format("Failed to open browser URL (ShellExecuteW code {})", code));
  return {};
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
