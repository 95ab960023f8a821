/*
 * Writes a file in two steps, first the parent folders, then the content through
 * runtime::replace_file; the first failure ends the work and is returned as a message.
 */
#include "framework/http/run_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/replace_file.hpp"

namespace orvex::framework::http {

namespace {

std::string failure(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST is the normal result for folders
    // already there, and their mode is left unchanged.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure("cannot create", partial));
  }
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    if (auto made = make_private_dirs(path.parent_path()); !made) return made;
  }
  if (auto written = runtime::replace_file(path, text); !written)
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
  return {};
}

}  // namespace orvex::framework::http
