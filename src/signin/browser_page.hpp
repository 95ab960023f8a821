#pragma once
// The page a sign-in hands to the browser launcher instead of its authorization address:
// a file only the user can read, in the user's runtime folder, that sends the browser on
// to the address. The launcher's command line, which every local user can read, then
// carries the file's name and not the address's `state`.
//
// Threads: owned by the one sign-in that wrote it; the file goes with the object.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::signin {

// $XDG_RUNTIME_DIR/orvex, else $HOME/.cache/orvex; empty when neither is set.
std::filesystem::path runtime_folder_from_env();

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
