/*
 * Looks up embedded files by path and decompresses them on request. Lookups share one linear scan
 * over a table that is viewed, not owned, so its entries must outlive it. Nothing is cached: each
 * successful lookup in get() decompresses afresh. The content type comes from the entry, not from
 * mime_for_path(), which works on the name alone.
 */
#include "runtime/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace orvex::runtime {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  if (path.empty()) return nullptr;
  const bool rooted = path.front() == '/';
  for (const auto& file : files_) {
    std::string_view name = file.path;
    // "index.html" matches a stored "/index.html", but a rooted request must match the stored name
    // exactly.
    if (!rooted && !name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name == path) return &file;
  }
  return nullptr;
}

// True even for an entry whose data get() would fail to decompress.
bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<Asset> AssetTable::get(std::string_view path) const {
  const EmbeddedAsset* file = find(path);
  if (file == nullptr) return std::nullopt;
  Asset asset{std::string(file->mime), std::vector<std::uint8_t>(file->original_size)};
  std::size_t decoded = asset.bytes.size();
  // `decoded` carries the buffer's capacity in and the byte count out. A longer stream fails for
  // lack of room; a shorter one succeeds, so the count is compared too.
  const auto result = BrotliDecoderDecompress(file->size, file->data, &decoded, asset.bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file->original_size) return std::nullopt;
  return asset;
}

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  for (const auto& file : files_) out.push_back(file.path);
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".wav", "audio/wav"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const auto dot = path.rfind('.');
  // A dot inside a folder name is no extension: "v1.2/readme" gets the fallback type.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
    // is undefined.
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace orvex::runtime
