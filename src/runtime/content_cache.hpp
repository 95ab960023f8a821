#pragma once
// Files the executable carries (shared libraries that other processes or loaders need
// as real files) written once to a per-user cache folder named by their content hash,
// so that a copy of the executable anywhere finds them. Any thread; writers in several
// processes at once each write under a temporary name and rename, so readers only ever
// see whole files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace orvex::runtime {

struct CachedFile {
  std::string_view name;  // a plain file name, no folder
  std::span<const std::uint8_t> bytes;
};

// The environment variable that names the cache's root folder.
inline constexpr const char* kContentCacheVariable = "ORVEX_CONTENT_CACHE";

// $ORVEX_CONTENT_CACHE; otherwise $XDG_CACHE_HOME/orvex/content; otherwise
// $HOME/.cache/orvex/content. Empty when none of them is set.
std::filesystem::path content_cache_root();

// The folder <root>/<SHA-256 of the files' names and bytes> holding the files. A file
// already there with the same bytes is kept; any other is replaced. Fails with a text
// naming the path when the folder or a file cannot be written.
std::expected<std::filesystem::path, std::string> place_in_cache(std::span<const CachedFile> files,
                                                                 const std::filesystem::path& root);

}  // namespace orvex::runtime
