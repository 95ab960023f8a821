#pragma once
#include <filesystem>

namespace orvex::installer {

// Deletes the copies an update leaves beside the executable: its path plus ".old"
// and plus ".new". A missing file or a failed deletion is ignored.
void remove_update_leftovers();
void remove_update_leftovers(const std::filesystem::path& exe);

}  // namespace orvex::installer
