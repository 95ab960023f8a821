/*
 * Clears an updated executable's companions by appending each suffix to its full path; without an
 * argument it takes the running executable, or does nothing when that path is unknown.
 */
#include "installer/leftovers.hpp"

#include <system_error>

#include "platform/process.hpp"

namespace orvex::installer {

void remove_update_leftovers(const std::filesystem::path& exe) {
  std::error_code ignored;
  std::filesystem::remove(exe.string() + ".old", ignored);
  std::filesystem::remove(exe.string() + ".new", ignored);
}

void remove_update_leftovers() {
  if (const auto& exe = platform::current_exe()) remove_update_leftovers(*exe);
}

}  // namespace orvex::installer
