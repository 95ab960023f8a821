#include "framework/http/run_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "framework/http/auth.hpp"

namespace orvex::framework::http {

namespace {

std::string failure(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure("cannot create", partial));
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("cannot write", path));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    if (auto made = make_private_dirs(path.parent_path()); !made) return made;
  }
  auto suffix = make_token();
  if (!suffix) return std::unexpected(suffix.error());
  auto temp = path;
  temp += "." + suffix->substr(0, 16) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure("cannot create", temp));
  auto written = write_all(fd, text, temp);
  if (close(fd) != 0 && written) written = std::unexpected(failure("cannot write", temp));
  if (written && rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(failure("cannot rename", temp));
  if (!written) unlink(temp.c_str());
  return written;
}

}  // namespace orvex::framework::http
