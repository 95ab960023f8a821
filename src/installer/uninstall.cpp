#include "installer/uninstall.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "installer/layout.hpp"
#include "installer/registration.hpp"
#include "platform/registry.hpp"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

// What an installation puts in the install folder: the executable, its copy in progress
// and the update's companions.
constexpr std::string_view kOwnFiles[] = {"Orvex.exe", "Orvex.exe.tmp", "Orvex.exe.new", "Orvex.exe.old"};

void remove_install_folder() {
  // Without LOCALAPPDATA the install folder would lie in the shared temporary folder:
  // nothing there is removed on the strength of a fallback.
  const auto dir = local_install_dir();
  if (!dir) return;
  std::error_code ignored;
  for (const auto name : kOwnFiles) fs::remove(*dir / name, ignored);
  fs::remove(*dir, ignored);  // removes the folder only when it is empty
}

}  // namespace

void run_uninstall() {
  const auto shortcuts = get_shortcut_paths();
  std::error_code ignored;
  for (const auto& link : {shortcuts.desktop, shortcuts.start_menu})
    if (link) fs::remove(*link, ignored);
  (void)platform::delete_registry_tree(RegistryRoot::CurrentUser, kUninstallKey);
  if (auto run = platform::open_registry_key(RegistryRoot::CurrentUser, kRunKey)) (void)run->delete_value(kRunValueName);
  remove_install_folder();
}

}  // namespace orvex::installer
