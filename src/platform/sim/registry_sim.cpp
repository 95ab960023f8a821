// platform/registry.hpp on the virtual desktop: one JSON file per hive in the stand-ins'
// state folder (platform/sim/registry_sim.hpp). Any thread: every call holds the hive's
// file lock from its read to its write, so processes and threads see whole calls.
#include "platform/sim/registry_sim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/sim/faults.hpp"
#include "platform/wide_text.hpp"
#include "runtime/env.hpp"
#include "runtime/replace_file.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::platform {
namespace sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Names keep the spelling they were first written with; lookups ignore ASCII case, so a key holds
// one value per folded name.
struct Value {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// The hive is a flat list: `path` is the full path below the root, and a parent such as "A" is an
// entry of its own beside "A\B".
struct Key {
  std::u16string path;
  std::vector<Value> values;
};

using Hive = std::vector<Key>;

// Used only for the readable dump; the hive file stores the numeric type, so a type missing here
// still survives a write and a read.
constexpr std::pair<std::uint32_t, std::string_view> kTypeNames[] = {
    {REG_SZ, "REG_SZ"}, {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}};

std::string type_name(std::uint32_t type) {
  for (const auto& [code, name] : kTypeNames)
    if (code == type) return std::string(name);
  return fmt::format("type {}", type);
}

// Folds only a to z. Other letters, accented ones included, must match exactly.
char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool same_name(std::u16string_view a, std::u16string_view b) {
  return std::ranges::equal(a, b, [](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// "A\B" lies inside "A" (and inside itself when `self` is set).
bool inside(std::u16string_view path, std::u16string_view key, bool self) {
  // Paths of equal length can only be the same key, never parent and child.
  if (path.size() == key.size()) return self && same_name(path, key);
  // The length test comes first so that the index is in range. The separator test keeps "Software"
  // out of "Soft": the character at index 4 is 'w', not a backslash.
  return path.size() > key.size() && path[key.size()] == u'\\' && same_name(path.substr(0, key.size()), key);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Reads two digits per byte, so "2c01" gives 0x2C, 0x01. A pair that stoul cannot parse throws,
// which with_hive reports as ERROR_BADDB.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The ordered type keeps the fields in the order written here. Data goes out as hex because JSON
// has no byte strings.
nlohmann::ordered_json hive_to_json(const Hive& hive) {
  using ordered = nlohmann::ordered_json;
  ordered keys = ordered::array();
  for (const auto& key : hive) {
    ordered values = ordered::array();
    for (const auto& v : key.values)
      values.push_back({{"name", utf8_from_utf16(v.name)}, {"type", v.type}, {"data", hex(v.data)}});
    keys.push_back({{"path", utf8_from_utf16(key.path)}, {"values", std::move(values)}});
  }
  return {{"hive", "HKEY_CURRENT_USER"}, {"keys", std::move(keys)}};
}

// Missing fields and wrong types throw from at() and get(); with_hive catches that, so a damaged
// file is never taken for an empty hive.
Hive hive_from_json(const json& file) {
  Hive hive;
  for (const auto& k : file.at("keys")) {
    Key key{utf16_from_utf8(k.at("path").get<std::string>()), {}};
    for (const auto& v : k.at("values"))
      key.values.push_back({utf16_from_utf8(v.at("name").get<std::string>()), v.at("type").get<std::uint32_t>(),
                            unhex(v.at("data").get<std::string>())});
    hive.push_back(std::move(key));
  }
  return hive;
}

// The pointer leads into the vector, so adding or erasing keys invalidates it. Use it only within
// the same `apply` call, before the hive's list changes.
Key* find_key(Hive& hive, std::u16string_view path) {
  for (auto& key : hive)
    if (same_name(key.path, path)) return &key;
  return nullptr;
}

Value* find_value(Key& key, std::u16string_view name) {
  for (auto& value : key.values)
    if (same_name(value.name, name)) return &value;
  return nullptr;
}

// What a call does with the hive: its result, and whether the hive changed.
template <class R>
struct Change {
  R result;
  // False by default, so calls that only read, or that fail, leave the file untouched.
  bool changed = false;
};

// Runs `apply` on the hive under its lock; writes the hive back when it changed. A hive
// that cannot be read, locked or written fails with ERROR_BADDB.
template <class R>
std::expected<R, Win32Error> with_hive(RegistryRoot root, const std::function<Change<R>(Hive&)>& apply) {
  // `apply` must not call with_hive again: the second open of the lock file would wait for ever on
  // the lock that this call already holds.
  const fs::path file = registry_hive_file(root);
  std::error_code ec;
  // The error is not checked here: without the folder, opening the lock file fails and gives
  // ERROR_BADDB.
  fs::create_directories(file.parent_path(), ec);
  // The lock has its own file because a lock on the hive file would stop guarding it once a write
  // put a new file in its place.
  const fs::path lock_path = file.string() + ".lock";
  // Closing the lock file drops the flock.
  const runtime::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.is_open()) return std::unexpected(ERROR_BADDB);
  // Waits until the holder is done. Each call opens the file anew, so flock also keeps threads of
  // one process apart.
  if (::flock(lock.get(), LOCK_EX) != 0) return std::unexpected(ERROR_BADDB);
  Hive hive;
  // No file yet means an empty hive; the first change creates it.
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    try {
      hive = hive_from_json(json::parse(in));
    } catch (const std::exception&) {
      return std::unexpected(ERROR_BADDB);
    }
  }
  auto change = apply(hive);
  if (!change.changed) return std::move(change.result);
  // When the write fails, the result of `apply` is dropped, so no caller sees success for a change
  // that was not stored.
  if (!runtime::replace_file(file, hive_to_json(hive).dump(1))) return std::unexpected(ERROR_BADDB);
  return std::move(change.result);
}

// Callers ask this before with_hive, so an injected failure neither takes the lock nor touches the
// hive.
std::optional<Win32Error> injected(std::string_view call) {
  if (auto code = take_failure(call)) return static_cast<Win32Error>(*code);
  return std::nullopt;
}

// Both sides carry the same type: the call's own status, or the error that kept the hive from
// being used.
Win32Error status_of(const std::expected<Win32Error, Win32Error>& result) { return result ? *result : result.error(); }

json value_to_json(const Value& v) {
  json out = {{"name", utf8_from_utf16(v.name)}, {"type", type_name(v.type)}, {"data", hex(v.data)}};
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    std::u16string text(v.data.size() / 2, u'\0');
    // Two bytes per UTF-16 unit, low byte first: 41 00 gives 'A'. An odd last byte is left out,
    // and one closing null is removed below.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    out["value"] = utf8_from_utf16(text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    // Low byte first: 2c 01 00 00 gives 44 + 256 = 300. The top byte is made unsigned before the
    // shift so that values from 0x80 up do not land in the sign bit of an int.
    out["value"] = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<std::uint32_t>(v.data[3]) << 24;
  }
  return out;
}

}  // namespace

fs::path sim_state_folder() {
  // An empty variable counts as unset and falls through to the next choice.
  if (auto folder = runtime::env_text("ORVEX_SIM_STATE"); !folder.empty()) return folder;
  if (auto state = runtime::env_text("XDG_STATE_HOME"); !state.empty()) return fs::path(state) / "orvex" / "sim";
  return fs::path(runtime::env_text("HOME")) / ".local" / "state" / "orvex" / "sim";
}

fs::path registry_hive_file(RegistryRoot) { return sim_state_folder() / "HKEY_CURRENT_USER.json"; }

json registry_to_json() {
  auto keys = with_hive<json>(RegistryRoot::CurrentUser, [](Hive& hive) {
    json out = json::array();
    for (const auto& key : hive) {
      json values = json::array();
      for (const auto& v : key.values) values.push_back(value_to_json(v));
      out.push_back({{"path", utf8_from_utf16(key.path)}, {"values", std::move(values)}});
    }
    return Change<json>{std::move(out)};
  });
  // On failure a text takes the place of the key array, so a reader of the dump must expect
  // either.
  return {{"HKEY_CURRENT_USER", keys ? *keys : json(fmt::format("unreadable hive (error {})", keys.error()))}};
}

}  // namespace sim

using sim::Change;
using sim::Hive;

Win32Error RegistryKey::set_value(std::u16string_view name, std::uint32_t type,
                                  std::span<const std::uint8_t> data) const {
  if (auto code = sim::injected("RegSetValueExW")) return *code;
  return sim::status_of(sim::with_hive<Win32Error>(root_, [&](Hive& hive) {
    auto* key = sim::find_key(hive, path_);
    // A RegistryKey holds just a root and a path, so the key may have been deleted since it was
    // opened. Setting a value does not bring it back.
    if (key == nullptr) return Change<Win32Error>{ERROR_KEY_DELETED};
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    if (auto* value = sim::find_value(*key, name)) {
      // Overwriting keeps the value's place in the list and its stored spelling.
      value->type = type;
      value->data = std::move(bytes);
    } else {
      key->values.push_back({std::u16string(name), type, std::move(bytes)});
    }
    return Change<Win32Error>{ERROR_SUCCESS, true};
  }));
}

std::expected<RegistryValue, Win32Error> RegistryKey::query_value(std::u16string_view name) const {
  if (auto code = sim::injected("RegQueryValueExW")) return std::unexpected(*code);
  using Found = std::expected<RegistryValue, Win32Error>;
  // Two layers of expected: the outer one fails when the hive is unusable, the inner one when the
  // key or value is missing. The return below merges them.
  auto found = sim::with_hive<Found>(root_, [&](Hive& hive) {
    auto* key = sim::find_key(hive, path_);
    if (key == nullptr) return Change<Found>{std::unexpected(ERROR_KEY_DELETED)};
    auto* value = sim::find_value(*key, name);
    if (value == nullptr) return Change<Found>{std::unexpected(ERROR_FILE_NOT_FOUND)};
    return Change<Found>{RegistryValue{value->type, value->data}};
  });
  return found ? *found : std::unexpected(found.error());
}

Win32Error RegistryKey::delete_value(std::u16string_view name) const {
  if (auto code = sim::injected("RegDeleteValueW")) return *code;
  return sim::status_of(sim::with_hive<Win32Error>(root_, [&](Hive& hive) {
    auto* key = sim::find_key(hive, path_);
    if (key == nullptr) return Change<Win32Error>{ERROR_KEY_DELETED};
    const auto removed = std::erase_if(key->values, [&](const auto& v) { return sim::same_name(v.name, name); });
    return Change<Win32Error>{removed > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, removed > 0};
  }));
}

std::expected<RegistryKey, Win32Error> create_registry_key(RegistryRoot root, std::u16string_view path) {
  if (auto code = sim::injected("RegCreateKeyExW")) return std::unexpected(*code);
  if (path.empty() || path.front() == u'\\') return std::unexpected(ERROR_INVALID_PARAMETER);
  auto created = sim::with_hive<Win32Error>(root, [&](Hive& hive) {
    bool changed = false;
    // Every missing key along the path is created, parents first.
    for (std::size_t end = path.find(u'\\');; end = path.find(u'\\', end + 1)) {
      // For "A\B\C" the prefixes are "A", "A\B" and "A\B\C"; on the last round `end` is npos and
      // substr takes the whole path.
      const auto prefix = path.substr(0, end);
      if (sim::find_key(hive, prefix) == nullptr) {
        hive.push_back({std::u16string(prefix), {}});
        changed = true;
      }
      if (end == std::u16string_view::npos) break;
    }
    // When every key was already there, nothing is written and the call still succeeds.
    return Change<Win32Error>{ERROR_SUCCESS, changed};
  });
  if (!created) return std::unexpected(created.error());
  return RegistryKey(root, std::u16string(path));
}

std::expected<RegistryKey, Win32Error> open_registry_key(RegistryRoot root, std::u16string_view path) {
  if (auto code = sim::injected("RegOpenKeyExW")) return std::unexpected(*code);
  auto found = sim::with_hive<Win32Error>(root, [&](Hive& hive) {
    return Change<Win32Error>{sim::find_key(hive, path) != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND};
  });
  const auto status = sim::status_of(found);
  if (status != ERROR_SUCCESS) return std::unexpected(status);
  return RegistryKey(root, std::u16string(path));
}

Win32Error delete_registry_tree(RegistryRoot root, std::u16string_view path) {
  if (auto code = sim::injected("RegDeleteTreeW")) return *code;
  return sim::status_of(sim::with_hive<Win32Error>(root, [&](Hive& hive) {
    // Deleting "A\B" removes "A\B" and "a\b\C" but keeps "A\BC" and the parent "A".
    const auto removed = std::erase_if(hive, [&](const auto& key) { return sim::inside(key.path, path, true); });
    return Change<Win32Error>{removed > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, removed > 0};
  }));
}

}  // namespace orvex::platform
