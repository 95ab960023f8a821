// See replace_file.hpp.
#include "runtime/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvex::runtime {

namespace {

// A write may take fewer bytes than offered: if 4 of 10 go through, the next call offers the other
// 6. On false, errno holds the reason.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A zero return sets no errno, and the caller passes errno on as the result, where 0 would
      // read as success.
      if (written == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<void, std::error_code> replace_file_with(const std::filesystem::path& path, const FileFiller& fill,
                                                       std::filesystem::perms mode, Flush flush) {
  // It shares the target's folder because a rename cannot cross file systems; mkostemp writes the
  // real name over the X's.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int error = fill(fd);
  // The mode is set before the rename, so the target never shows up with the temporary's 0600.
  if (error == 0 && (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || (flush == Flush::Synced && ::fsync(fd) != 0)))
    error = errno;
  const bool closed = ::close(fd) == 0;
  if (error == 0 && !closed) error = EIO;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) == 0) return {};
  // Saved before the unlink, which may change errno.
  if (error == 0) error = errno;
  ::unlink(temp.c_str());
  return std::unexpected(std::error_code(error, std::generic_category()));
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::filesystem::perms mode, Flush flush) {
  return replace_file_with(path, [bytes](int fd) { return write_all(fd, bytes) ? 0 : errno; }, mode, flush);
}

}  // namespace orvex::runtime
