// Writes the carried media element to the user's cache (see media_element.hpp).
// Start-up only.
#include "framework/gtk/media_element.hpp"

#include <span>

#include "runtime/assets.hpp"
#include "runtime/content_cache.hpp"

namespace orvex::framework::gtk {

namespace embedded {
// Generated from the built plugin by orvex_embed (see CMakeLists.txt).
std::span<const runtime::EmbeddedAsset> media_element_files();
}  // namespace embedded

std::expected<std::filesystem::path, std::string> place_media_element(const std::filesystem::path& root) {
  const runtime::AssetTable carried(embedded::media_element_files());
  auto element = carried.get(kMediaElementFile);
  if (!element) return std::unexpected(std::string("the program carries no media element"));
  const runtime::CachedFile files[] = {{kMediaElementFile, element->bytes}};
  return runtime::place_in_cache(files, root);
}

}  // namespace orvex::framework::gtk
