#pragma once
// The page a sign-in hands to the browser launcher instead of its authorization address:
// a file only the user can read, in the user's runtime folder, that sends the browser on
// to the address. The launcher's command line, which every local user can read, then
// carries the file's name and not the address's `state`.
//
// The file's name carries the process id ("signin-<pid>-XXXXXX.html"). It goes with the
// object; the ones still open when the process ends go with remove_open_pages, and those a
// run left behind (killed, or cut off) with remove_pages_of_ended_runs at the next start.
//
// Threads: owned by the one sign-in that wrote it; the functions below, any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::signin {

// $XDG_RUNTIME_DIR/orvex, else $HOME/.cache/orvex; empty when neither is set.
std::filesystem::path runtime_folder_from_env();

// Removes the pages of this process still open: the process ends without waiting for the
// sign-ins that wrote them.
void remove_open_pages();

// Removes the pages in `folder` of processes that no longer run; answers how many went.
std::size_t remove_pages_of_ended_runs(const std::filesystem::path& folder);

class RedirectPage {
 public:
  // Writes the page for an http(s) address ("Unsupported URL scheme" otherwise) into
  // `folder` (runtime_folder_from_env when empty; missing folders are made 0700) under a
  // fresh name, mode 0600.
  static std::expected<RedirectPage, std::string> write(std::string_view url, std::filesystem::path folder = {});

  RedirectPage(RedirectPage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RedirectPage& operator=(RedirectPage&&) = delete;
  RedirectPage(const RedirectPage&) = delete;
  ~RedirectPage();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RedirectPage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace orvex::signin
