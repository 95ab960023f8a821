#pragma once
// The per-user registry as the product uses it (RegCreateKeyExW, RegOpenKeyExW,
// RegSetValueExW, RegQueryValueExW, RegDeleteValueW, RegDeleteTreeW, RegCloseKey). Key
// paths and value names are UTF-16 and compared without ASCII case, as Windows does; value
// data is kept as the bytes the caller wrote, with its type. Results are Win32 error codes.
//
// Here the hive is a file that every process of the user shares (platform/sim/registry_sim.hpp).
// Any thread; each call is applied whole before it returns.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace orvex::platform {

inline constexpr Win32Error ERROR_SUCCESS = 0;
inline constexpr Win32Error ERROR_BADDB = 1009;        // the hive cannot be read
inline constexpr Win32Error ERROR_KEY_DELETED = 1018;  // the open key was deleted since

// The value types the product writes or reads.
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

enum class RegistryRoot { CurrentUser };

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// An open key (an HKEY). Closing it (RegCloseKey) only forgets it; a key deleted while
// open fails later calls with ERROR_KEY_DELETED.
class RegistryKey {
 public:
  RegistryKey(RegistryRoot root, std::u16string path) : root_(root), path_(std::move(path)) {}

  // RegSetValueExW: creates or replaces the value.
  Win32Error set_value(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data) const;
  // RegQueryValueExW.
  std::expected<RegistryValue, Win32Error> query_value(std::u16string_view name) const;
  // RegDeleteValueW: ERROR_FILE_NOT_FOUND when there is no such value.
  Win32Error delete_value(std::u16string_view name) const;

  RegistryRoot root() const { return root_; }
  const std::u16string& path() const { return path_; }

 private:
  RegistryRoot root_;
  std::u16string path_;
};

// RegCreateKeyExW: opens the key, creating it and its missing parents.
std::expected<RegistryKey, Win32Error> create_registry_key(RegistryRoot root, std::u16string_view path);
// RegOpenKeyExW: opens an existing key; ERROR_FILE_NOT_FOUND when there is none.
std::expected<RegistryKey, Win32Error> open_registry_key(RegistryRoot root, std::u16string_view path);
// RegDeleteTreeW on the root: deletes the key with its values and subkeys.
Win32Error delete_registry_tree(RegistryRoot root, std::u16string_view path);

}  // namespace orvex::platform
