#pragma once
// How Windows knows about the installation: the per-user uninstall entry (the list of
// installed apps) and the autostart value, both under HKEY_CURRENT_USER. Failures are
// returned as texts that the callers are free to drop. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace orvex::installer {

inline constexpr std::u16string_view kUninstallKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvex";
inline constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view kRunValueName = u"Orvex";

// The product's web site: "https://" and the update server's host name.
std::string product_site();

// The value as REG_SZ (UTF-16 with its terminating NUL) or REG_DWORD; the error is
// "RegSetValueExW(<name>) failed: <system text>".
std::expected<void, std::string> set_registry_string(const platform::RegistryKey& key, std::u16string_view name,
                                                     std::string_view text);
std::expected<void, std::string> set_registry_dword(const platform::RegistryKey& key, std::u16string_view name,
                                                    std::uint32_t value);

// The executable's size in KiB, at least 1; 4500 when it cannot be read.
std::uint32_t estimated_size_kib(const std::filesystem::path& exe);

// Creates or opens the uninstall key and writes its ten values in order, each failure
// skipped; fails only with "RegCreateKeyW failed: <system text>". Other values stay.
std::expected<void, std::string> write_uninstall_entry(const std::filesystem::path& exe, std::string_view version);

// Writes the Run value "Orvex" as the quoted executable path when enabled, deletes it
// otherwise. Reports nothing.
void apply_autostart(const std::filesystem::path& exe, bool enabled);

}  // namespace orvex::installer
