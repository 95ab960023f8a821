#pragma once
// Desktop and Start-menu shortcuts: a shell link to the installed executable, made through
// COM on the calling thread (which joins and leaves a single-threaded apartment per link).
#include <expected>
#include <filesystem>
#include <string>

namespace orvex::installer {

// Writes the link at `link` (creating its folder) to `target`, starting in `working_dir`,
// with the product's description and the target's first icon. The error names the step
// that failed and the system's text.
std::expected<void, std::string> create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                                                 const std::filesystem::path& working_dir);

}  // namespace orvex::installer
