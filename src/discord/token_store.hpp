#pragma once
// The Discord access token at rest: one file readable by this user only (mode 0600), in
// the per-user data folder, standing in for the system's credential store. Written
// under a temporary name and renamed. Any thread; callers serialise writes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::discord {

// LOCALAPPDATA/Tarnwick/discord_token.
std::filesystem::path default_token_file();

// The stored token, or empty when there is none.
std::string read_stored_token(const std::filesystem::path& file);
// An empty token removes the file.
std::expected<void, std::string> store_token(const std::filesystem::path& file, std::string_view token);

}  // namespace orvex::discord
