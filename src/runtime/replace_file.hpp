#pragma once
// Writing a file whole or not at all: the bytes go to a unique temporary name in the
// target's folder (created with mode 0600, then given `mode`), are synced (unless the
// caller can do without), and the temporary is renamed over the target. A reader sees the
// old file or the new one, never half of one; a failure leaves the old file and no
// temporary behind.
//
// Stateless; any thread. Two writers of one path race only for which whole file wins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace orvex::runtime {

// Whether the bytes reach the disk before the rename. A sync waits for the disk, seconds on
// one busy with other writes; `Unsynced` is for files that are made again when a crash
// leaves them torn (a cache whose files are checked by their content).
enum class Flush { Synced, Unsynced };

// Fills the new file's descriptor (open for writing, at offset 0); 0, or the errno of the
// failure.
using FileFiller = std::function<int(int fd)>;

// The same, with the bytes written by `fill`.
std::expected<void, std::error_code> replace_file_with(
    const std::filesystem::path& path, const FileFiller& fill,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
    Flush flush = Flush::Synced);

std::expected<void, std::error_code> replace_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
    Flush flush = Flush::Synced);

inline std::expected<void, std::error_code> replace_file(
    const std::filesystem::path& path, std::string_view text,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) {
  return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace orvex::runtime
