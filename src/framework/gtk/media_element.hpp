#pragma once
// The media element WebKit's web processes load to play the application's local files
// (media/asset_src.cpp): the program carries its bytes and writes them to a folder of
// the user's cache, which goes on GStreamer's plug-in path. Start-up only, before any
// other thread runs.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::framework::gtk {

inline constexpr std::string_view kMediaElementFile = "libgstorvexasset.so";

// Writes the carried element under `root` (see runtime/content_cache.hpp), once per
// content; answers the folder that holds it.
std::expected<std::filesystem::path, std::string> place_media_element(const std::filesystem::path& root);

}  // namespace orvex::framework::gtk
