// Temporary-name output with a large write buffer; see output_file.hpp.
#include "replay/clip/output_file.hpp"
#include "runtime/drain_group.hpp"
#include "runtime/os_error.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace orvex::replay::clip {
namespace {

// A name no other writer in this process or another one picks at the same moment.
std::filesystem::path temporary_name(const std::filesystem::path& final_path) {
  static std::atomic<std::uint64_t> counter{0};
  auto name = fmt::format(".{}.{}-{}.part", final_path.filename().string(), ::getpid(), counter.fetch_add(1));
  return final_path.parent_path() / name;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, unsigned n) {
  return path.parent_path() / fmt::format("{}_{}{}", path.stem().string(), n, path.extension().string());
}

// Moves `from` to `to` unless `to` exists: EEXIST then.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// At most this much goes into one write call, so that a long write shows its progress (the
// exit waits for a clip write as long as it moves) every few megabytes even on a slow disk.
constexpr std::size_t kCallBytes = 8 << 20;

std::atomic<void (*)(std::size_t)> write_pause{nullptr};

// Before each write call: the test pause, if one is set.
void before_write_call(std::size_t bytes) {
  if (auto pause = write_pause.load(std::memory_order_relaxed)) pause(bytes);
}

// After each write call that wrote something.
void after_write_call() { runtime::clip_writes().note_progress(); }

// Writes all of `bytes` at the file's position, again after an interruption.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto size = std::min(bytes.size() - done, kCallBytes);
    before_write_call(size);
    ssize_t n = ::write(fd, bytes.data() + done, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(runtime::os_error_text(errno));
    done += static_cast<std::size_t>(n);
    after_write_call();
  }
  return {};
}

}  // namespace

void set_write_pause_for_tests(void (*pause)(std::size_t bytes)) { write_pause.store(pause); }

OutputFile::OutputFile(int fd, std::filesystem::path temp, std::filesystem::path final_path, std::size_t buffer_bytes)
    : fd_(fd), temp_(std::move(temp)), final_(std::move(final_path)), buffer_(std::max<std::size_t>(buffer_bytes, 1)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      final_(std::move(other.final_)),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      position_(other.position_) {
  other.temp_.clear();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<OutputFile, std::string> OutputFile::create(std::filesystem::path final_path,
                                                          std::size_t buffer_bytes) {
  auto temp = temporary_name(final_path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(runtime::os_error_text(errno));
  return OutputFile(fd, std::move(temp), std::move(final_path), buffer_bytes);
}

std::expected<void, std::string> OutputFile::flush() {
  if (auto written = write_all(fd_, std::span(buffer_.data(), used_)); !written) return written;
  used_ = 0;
  return {};
}

std::expected<void, std::string> OutputFile::write(std::span<const std::uint8_t> bytes) {
  position_ += bytes.size();
  if (bytes.size() <= buffer_.size() - used_) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() < buffer_.size()) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
  }
  // A write larger than the buffer goes straight to the file.
  return write_all(fd_, bytes);
}

std::expected<void, std::string> OutputFile::write_gathered(std::span<const std::span<const std::uint8_t>> pieces) {
  for (auto piece : pieces) {
    while (!piece.empty()) {
      if (used_ == buffer_.size())
        if (auto flushed = flush(); !flushed) return flushed;
      const std::size_t n = std::min(piece.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, piece.data(), n);
      used_ += n;
      position_ += n;
      piece = piece.subspan(n);
    }
  }
  return {};
}

std::expected<void, std::string> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto flushed = flush(); !flushed) return flushed;
  ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n != static_cast<ssize_t>(bytes.size())) return std::unexpected(runtime::os_error_text(n < 0 ? errno : EIO));
  return {};
}

std::expected<std::filesystem::path, std::string> OutputFile::commit(bool replace) {
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(runtime::os_error_text(errno));
  if (replace) {
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return std::unexpected(runtime::os_error_text(errno));
    temp_.clear();
    return final_;
  }
  for (unsigned n = 0;; ++n) {
    auto target = n == 0 ? final_ : with_suffix(final_, n);
    int error = rename_no_replace(temp_, target);
    if (error == 0) {
      temp_.clear();
      return target;
    }
    if (error != EEXIST) return std::unexpected(runtime::os_error_text(error));
  }
}

}  // namespace orvex::replay::clip
