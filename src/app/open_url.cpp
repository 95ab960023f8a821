#include "app/open_url.hpp"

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

}  // namespace

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  const auto target = settings::trim_white_space(url);
  if (!target.starts_with("https://") && !target.starts_with("http://") && !target.starts_with("discord://"))
    return std::unexpected(std::string("Unsupported URL scheme"));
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
