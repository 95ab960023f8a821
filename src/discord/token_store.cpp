// The token file: created 0600 under a unique temporary name, written, synced, renamed.
#include "discord/token_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "runtime/env.hpp"

namespace orvex::discord {

std::filesystem::path default_token_file() {
  return std::filesystem::path(runtime::env_text("LOCALAPPDATA")) / "Tarnwick" / "discord_token";
}

std::string read_stored_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<void, std::string> store_token(const std::filesystem::path& file, std::string_view token) {
  std::error_code ec;
  if (token.empty()) {
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string temp = file.string() + ".XXXXXX";
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::size_t written = 0;
  while (written < token.size()) {
    const ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == token.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) std::filesystem::rename(temp, file, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(std::string("the token could not be stored"));
  }
  return {};
}

}  // namespace orvex::discord
