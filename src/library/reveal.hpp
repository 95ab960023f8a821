#pragma once
// Showing clips and folders in the file manager: a clip selected in its folder, a folder
// opened, the fonts folder opened.
//
// Threads: small file work and a process start that is not waited for; any thread.
#include <expected>
#include <optional>
#include <string>

namespace orvex::library {

// An existing file is shown selected; a folder is opened; a missing path opens its nearest
// existing parent (nothing is created but the default clips folder, opened for a blank
// path). Network and URL-like texts are refused.
std::expected<void, std::string> reveal_in_explorer(const std::optional<std::string>& path);

// Creates the fonts folder when missing and opens it.
std::expected<void, std::string> open_custom_fonts_folder();

}  // namespace orvex::library
