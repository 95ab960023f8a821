// See browser_page.hpp.
#include "signin/browser_page.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "framework/http/restart_page.hpp"
#include "framework/http/run_file.hpp"
#include "runtime/env.hpp"
#include "runtime/os_error.hpp"
#include "runtime/run_files.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::signin {

namespace {

// The address goes nowhere else: no referrer, no script.
std::string page_text(std::string_view url) {
  // A raw double quote in the address would close the content or href attribute it is placed in.
  const auto target = framework::http::html_escaped(url);
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Orvex sign-in</title></head>\n"
      "<body><p><a href=\"{0}\">Continue to sign in</a></p></body></html>\n",
      target);
}

// The pages of this process not removed yet.
struct OpenPages {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

OpenPages& open_pages() {
  static auto* pages = new OpenPages;  // used at exit, after which nothing is destroyed
  return *pages;
}

}  // namespace

void remove_open_pages() {
  auto& pages = open_pages();
  std::lock_guard lock(pages.mutex);
  for (const auto& path : pages.paths) ::unlink(path.c_str());
  pages.paths.clear();
}

std::size_t remove_pages_of_ended_runs(const std::filesystem::path& folder) {
  // Matches the tail that RedirectPage::write puts after the process id, such as "-Ab3dE9.html"; a
  // change to that name format must be made here too.
  const auto is_page = [](std::string_view rest) { return rest.starts_with('-') && rest.ends_with(".html"); };
  return runtime::remove_files_of_ended_runs(folder, {"signin-", is_page}).size();
}

std::filesystem::path runtime_folder_from_env() {
  if (auto runtime = runtime::env_text("XDG_RUNTIME_DIR"); !runtime.empty()) return std::filesystem::path(runtime) / "orvex";
  if (auto home = runtime::env_text("HOME"); !home.empty()) return std::filesystem::path(home) / ".cache" / "orvex";
  return {};
}

// The scheme is tested before the file system is touched, so a refused address leaves no folder or
// file. Once the page object exists, an early return deletes the file through its destructor.
std::expected<RedirectPage, std::string> RedirectPage::write(std::string_view url, std::filesystem::path folder) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(std::string("Unsupported URL scheme"));
  if (folder.empty()) folder = runtime_folder_from_env();
  if (folder.empty()) return std::unexpected(std::string("Could not prepare the sign-in page: no runtime folder"));
  if (auto made = framework::http::make_private_dirs(folder); !made)
    return std::unexpected(fmt::format("Could not prepare the sign-in page: {}", made.error()));
  std::string name = (folder / fmt::format("signin-{}-XXXXXX.html", ::getpid())).string();
  auto& pages = open_pages();
  std::unique_lock lock(pages.mutex);  // so that exit finds the page as soon as it exists
  // mkostemps replaces the X's inside `name`, so the insert below records the real path; 5 is the
  // length of ".html", the part after them.
  runtime::UniqueFd fd(::mkostemps(name.data(), 5, O_CLOEXEC));  // 0600, created exclusively
  if (!fd.is_open()) return std::unexpected(fmt::format("Could not prepare the sign-in page: {}", runtime::os_error_text(errno)));
  pages.paths.insert(name);
  // Released before `page` exists: its destructor takes the same mutex, so a failed write below
  // would otherwise deadlock.
  lock.unlock();
  RedirectPage page{std::filesystem::path(name)};
  const auto text = page_text(url);
  std::string_view rest = text;
  // One write may take only part of the text: 40 bytes taken out of 300 leave 260 for the next
  // round.
  while (!rest.empty()) {
    const auto n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("Could not prepare the sign-in page: {}", runtime::os_error_text(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return page;
}

RedirectPage::~RedirectPage() {
  // A page that was moved from, such as the local one in write, has an empty path and owns no
  // file.
  if (path_.empty()) return;
  auto& pages = open_pages();
  std::lock_guard lock(pages.mutex);
  // The set decides who deletes: if remove_open_pages came first, erase answers 0 and the name is
  // left alone.
  if (pages.paths.erase(path_) > 0) ::unlink(path_.c_str());
}

}  // namespace orvex::signin
