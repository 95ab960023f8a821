#pragma once
// The registry stand-in's files and its observation. Each hive is one JSON file in the
// stand-ins' state folder, shared by every process of the user (as the registry is):
// ORVEX_SIM_STATE, else $XDG_STATE_HOME/orvex/sim, else ~/.local/state/orvex/sim; the
// current user's hive is HKEY_CURRENT_USER.json there. The file keeps each key's path as
// created, each value's name, its type number and its data bytes in hexadecimal (REG_SZ
// as UTF-16LE with its terminating NUL). A call locks the hive (flock on a lock file
// beside it), reads it, and writes a changed hive under a temporary name renamed over it.
// Any thread.
#include "platform/sim/sim_only.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/registry.hpp"

namespace orvex::platform::sim {

std::filesystem::path sim_state_folder();
std::filesystem::path registry_hive_file(RegistryRoot root);

// Every hive as the control socket's "observe" shows it: {"HKEY_CURRENT_USER": [{"path",
// "values": [{"name", "type" ("REG_SZ"...), "data" (hex), "value"}]}]}, where "value" is
// the text of a REG_SZ or REG_EXPAND_SZ and the number of a REG_DWORD.
nlohmann::json registry_to_json();

}  // namespace orvex::platform::sim
