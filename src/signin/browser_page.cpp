// See browser_page.hpp.
#include "signin/browser_page.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "framework/http/restart_page.hpp"
#include "framework/http/run_file.hpp"
#include "runtime/env.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::signin {

namespace {

// The address goes nowhere else: no referrer, no script.
std::string page_text(std::string_view url) {
  const auto target = framework::http::html_escaped(url);
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Orvex sign-in</title></head>\n"
      "<body><p><a href=\"{0}\">Continue to sign in</a></p></body></html>\n",
      target);
}

}  // namespace

std::filesystem::path runtime_folder_from_env() {
  if (auto runtime = runtime::env_text("XDG_RUNTIME_DIR"); !runtime.empty()) return std::filesystem::path(runtime) / "orvex";
  if (auto home = runtime::env_text("HOME"); !home.empty()) return std::filesystem::path(home) / ".cache" / "orvex";
  return {};
}

std::expected<RedirectPage, std::string> RedirectPage::write(std::string_view url, std::filesystem::path folder) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(std::string("Unsupported URL scheme"));
  if (folder.empty()) folder = runtime_folder_from_env();
  if (folder.empty()) return std::unexpected(std::string("Could not prepare the sign-in page: no runtime folder"));
  if (auto made = framework::http::make_private_dirs(folder); !made)
    return std::unexpected(fmt::format("Could not prepare the sign-in page: {}", made.error()));
  std::string name = (folder / "signin-XXXXXX.html").string();
  runtime::UniqueFd fd(::mkostemps(name.data(), 5, O_CLOEXEC));  // 0600, created exclusively
  if (!fd.is_open()) return std::unexpected(fmt::format("Could not prepare the sign-in page: {}", runtime::os_error_text(errno)));
  RedirectPage page{std::filesystem::path(name)};
  const auto text = page_text(url);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("Could not prepare the sign-in page: {}", runtime::os_error_text(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return page;
}

RedirectPage::~RedirectPage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace orvex::signin
