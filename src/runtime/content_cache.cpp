// Writes carried files to a folder named by their content hash (see content_cache.hpp).
// Stateless: every call works on the file system alone, from any thread.
#include "runtime/content_cache.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "runtime/env.hpp"
#include "runtime/replace_file.hpp"

namespace orvex::runtime {

namespace fs = std::filesystem;

namespace {

void add_sized(GChecksum* sum, const void* data, std::size_t size) {
  const auto length = static_cast<std::uint64_t>(size);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(&length), sizeof length);
  g_checksum_update(sum, static_cast<const guchar*>(data), static_cast<gssize>(size));
}

// Names and lengths go in too, so that two sets with the same bytes split differently
// get folders of their own.
std::string content_hash(std::span<const CachedFile> files) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  for (const auto& file : files) {
    add_sized(sum, file.name.data(), file.name.size());
    add_sized(sum, file.bytes.data(), file.bytes.size());
  }
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

bool holds(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code error;
  if (!fs::is_regular_file(path, error) || fs::file_size(path, error) != bytes.size() || error) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return found.size() == bytes.size() && std::memcmp(found.data(), bytes.data(), bytes.size()) == 0;
}

// Under a temporary name in the same folder, then renamed over the final name. Not synced:
// every placement reads the files back (holds), so one a crash left torn is written again,
// and a sync would hold the caller for as long as the disk takes (seconds on a busy one;
// the encoder libraries are placed on the encoder's thread within its start-up wait).
std::expected<void, std::string> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto written = replace_file(path, bytes, fs::perms::owner_read | fs::perms::owner_write, Flush::Unsynced);
      !written)
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
  return {};
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

fs::path content_cache_root() {
  if (auto set = env_text(kContentCacheVariable); !set.empty()) return set;
  if (auto xdg = env_text("XDG_CACHE_HOME"); !xdg.empty()) return fs::path(xdg) / "orvex" / "content";
  if (auto home = env_text("HOME"); !home.empty()) return fs::path(home) / ".cache" / "orvex" / "content";
  return {};
}

std::expected<fs::path, std::string> place_in_cache(std::span<const CachedFile> files, const fs::path& root) {
  if (root.empty()) return std::unexpected(fmt::format("no cache folder: set {} or HOME", kContentCacheVariable));
  const fs::path folder = root / content_hash(files);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  for (const auto& file : files) {
    if (!plain_name(file.name)) return std::unexpected(fmt::format("`{}` is not a plain file name", file.name));
    const fs::path path = folder / file.name;
    if (holds(path, file.bytes)) continue;
    if (auto written = write_file(path, file.bytes); !written) return std::unexpected(written.error());
  }
  return folder;
}

}  // namespace orvex::runtime
