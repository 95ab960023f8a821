#pragma once
// The embedded file table: files of a folder, brotli-compressed at build time by
// orvex_embed (cmake/embed_assets.cmake), decompressed when asked for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::runtime {

struct EmbeddedAsset {
  std::string_view path;  // with a leading "/", e.g. "/index.html"
  std::string_view mime;
  const std::uint8_t* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

struct Asset {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> files) : files_(files) {}

  // "/index.html" and "index.html" both find the file; nullopt when absent or corrupt.
  std::optional<Asset> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string_view> paths() const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  std::span<const EmbeddedAsset> files_;
};

// The content type served for a file name, by extension.
std::string_view mime_for_path(std::string_view path);

}  // namespace orvex::runtime
