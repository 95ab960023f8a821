#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvex::app {

enum class LaunchMode : std::uint8_t { Normal = 0, Setup = 1, Uninstall = 2, SkipUpdate = 3 };

std::string_view to_string(LaunchMode mode);

// The first argument that is exactly a flag decides; without one, an executable named
// like the set-up program ("orvexsetup..." or containing "-setup", any letter case)
// starts the installer.
LaunchMode parse_launch_mode(std::span<const std::string> args, const std::optional<std::filesystem::path>& exe);

// The same, for this process.
LaunchMode parse_launch_mode();

}  // namespace orvex::app
