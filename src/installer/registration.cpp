/*
 * Writes the current user's registry values for an installation. The text and number setters each
 * turn their value into little-endian bytes and hand them to set_value, where a failed status
 * becomes an error text. write_uninstall_entry builds a list of typed values and picks the setter
 * by the type each one holds, while apply_autostart sets or deletes a single value. Only a failure
 * to open the uninstall key reaches the caller of write_uninstall_entry.
 */
#include "installer/registration.hpp"

#include <algorithm>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/system_error.hpp"
#include "platform/wide_text.hpp"

#ifndef ORVEX_UPDATE_HOST
#error "ORVEX_UPDATE_HOST (the update server's host name) is set by the build"
#endif

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using platform::RegistryKey;
using platform::Win32Error;

std::string win32_text(Win32Error code) { return platform::system_error_text(platform::hresult_from_win32(code)); }

std::expected<void, std::string> set_value(const RegistryKey& key, std::u16string_view name, std::uint32_t type,
                                           std::span<const std::uint8_t> data) {
  const auto status = key.set_value(name, type, data);
  if (status == platform::ERROR_SUCCESS) return {};
  return std::unexpected(fmt::format("RegSetValueExW({}) failed: {}", platform::utf8_from_utf16(name), win32_text(status)));
}

// One value of the uninstall entry: a text (REG_SZ) or a number (REG_DWORD).
struct EntryValue {
  // The alternative held in data decides the registry type, so a number must be stored as
  // std::uint32_t and not as text.
  std::u16string_view name;
  std::variant<std::string, std::uint32_t> data;
};

// The executable should already be in its final place, because its size is read here and its path
// goes into several values. The path is quoted in UninstallString so that one with spaces stays a
// single argument before --uninstall; ",0" in DisplayIcon picks the first icon.
std::vector<EntryValue> uninstall_values(const fs::path& exe, std::string_view version) {
  const std::string path = exe.string();
  return {
      {u"DisplayName", std::string("Orvex")},
      {u"DisplayVersion", std::string(version)},
      {u"Publisher", std::string("Orvex Studio")},
      {u"URLInfoAbout", product_site()},
      {u"DisplayIcon", fmt::format("{},0", path)},
      {u"InstallLocation", exe.parent_path().string()},
      {u"UninstallString", fmt::format("\"{}\" --uninstall", path)},
      {u"NoModify", std::uint32_t{1}},
      {u"NoRepair", std::uint32_t{1}},
      {u"EstimatedSize", estimated_size_kib(exe)},
  };
}

}  // namespace

std::string product_site() { return fmt::format("https://{}", ORVEX_UPDATE_HOST); }

std::expected<void, std::string> set_registry_string(const RegistryKey& key, std::u16string_view name,
                                                     std::string_view text) {
  const std::u16string wide = platform::utf16_from_utf8(text);
  std::vector<std::uint8_t> bytes;
  // Two bytes for each UTF-16 unit and two for the terminator: "Orvex" has 5 units and takes 12
  // bytes.
  bytes.reserve(2 * (wide.size() + 1));
  for (char16_t unit : wide) {
    // Low byte first, whatever the host's own order: the unit 0x2014 is stored as 14 20.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // The length of a REG_SZ value includes its terminating NUL, so these two bytes belong to the
  // data.
  bytes.insert(bytes.end(), {0, 0});
  return set_value(key, name, platform::REG_SZ, bytes);
}

std::expected<void, std::string> set_registry_dword(const RegistryKey& key, std::u16string_view name,
                                                    std::uint32_t value) {
  // Lowest byte first, as REG_DWORD expects: 4500 is 0x1194 and becomes 94 11 00 00.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return set_value(key, name, platform::REG_DWORD, bytes);
}

std::uint32_t estimated_size_kib(const fs::path& exe) {
  std::error_code ec;
  const auto bytes = fs::file_size(exe, ec);
  if (ec) return 4500;
  // The division rounds down, so 2047 bytes give 1; a file under 1024 bytes would give 0 and is
  // raised to 1.
  return static_cast<std::uint32_t>(std::max<std::uintmax_t>(bytes / 1024, 1));
}

std::expected<void, std::string> write_uninstall_entry(const fs::path& exe, std::string_view version) {
  auto key = platform::create_registry_key(platform::RegistryRoot::CurrentUser, kUninstallKey);
  if (!key) return std::unexpected(fmt::format("RegCreateKeyW failed: {}", win32_text(key.error())));
  for (const auto& value : uninstall_values(exe, version)) {
    // A value that cannot be written is skipped; the others still are.
    if (const auto* text = std::get_if<std::string>(&value.data))
      (void)set_registry_string(*key, value.name, *text);
    else
      (void)set_registry_dword(*key, value.name, std::get<std::uint32_t>(value.data));
  }
  return {};
}

void apply_autostart(const fs::path& exe, bool enabled) {
  auto key = platform::create_registry_key(platform::RegistryRoot::CurrentUser, kRunKey);
  if (!key) return;
  // The quotes keep a path with spaces in one piece when Windows runs the value as a command line.
  if (enabled)
    (void)set_registry_string(*key, kRunValueName, fmt::format("\"{}\"", exe.string()));
  else
    (void)key->delete_value(kRunValueName);  // a missing value is no error
}

}  // namespace orvex::installer
