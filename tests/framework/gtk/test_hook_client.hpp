#pragma once
// A client of the desktop host's test hook (ORVEX_GTK_TEST_SOCKET): runs a script in one
// of the application's windows and reads its JSON answer. Blocking, one call at a time.
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::test {

// One request to the test hook; the answer, or {"error": ...} when it cannot be had.
nlohmann::json run_script(const std::filesystem::path& socket_path, const std::string& script,
                          const std::string& window = "main");

// Runs the script until it answers `want` (bounded, 120 s); the last answer.
nlohmann::json wait_script(const std::filesystem::path& socket_path, const std::string& script,
                           const nlohmann::json& want, const std::string& window = "main");

// The environment of the desktop host on `display_env` (an Xvfb display's): the gtk host,
// its test hook on `hook` and the page storage under `dir`/data.
std::map<std::string, std::string> gtk_host_env(std::map<std::string, std::string> display_env,
                                                const std::filesystem::path& dir, const std::filesystem::path& hook);

}  // namespace orvex::test
