#pragma once
// A file only the user may read (the run file holds the token): the missing parent
// folders are created 0700, the text goes to a new temp file (0600, O_EXCL, no
// symlink followed) that is then renamed over the path.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::framework::http {

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

// Creates the missing folders of `dir`, each 0700.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

}  // namespace orvex::framework::http
