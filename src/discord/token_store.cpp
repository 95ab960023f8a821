// The token file: 0600, written whole under a temporary name and renamed (runtime::replace_file).
#include "discord/token_store.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "runtime/env.hpp"
#include "runtime/replace_file.hpp"

namespace orvex::discord {

// Keeps one token in one file, whose path the caller passes to both the read and the store;
// storing creates the parent folders before the file is replaced.
std::filesystem::path default_token_file() {
  return std::filesystem::path(runtime::env_text("LOCALAPPDATA")) / "Tarnwick" / "discord_token";
}

// The bytes come back as they stand, untrimmed; a file that cannot be opened reads as empty.
std::string read_stored_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<void, std::string> store_token(const std::filesystem::path& file, std::string_view token) {
  std::error_code ec;
  if (token.empty()) {
    // Removing a file that does not exist sets no error, so clearing twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (!runtime::replace_file(file, token)) return std::unexpected(std::string("the token could not be stored"));
  return {};
}

}  // namespace orvex::discord
