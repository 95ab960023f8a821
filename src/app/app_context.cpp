/*
 * Builds what the framework starts from: a version that is not three dotted numbers stops the
 * start with an error, otherwise identity, the main window, the hosted project and the embedded
 * page files are filled in. The updater and installer windows are not in that list, so a caller
 * asks for them separately. The window functions keep no state and return a fresh configuration on
 * each call.
 */
#include "app/app_context.hpp"

#include <cctype>

#include "app/app_commands.hpp"

namespace orvex::app {
namespace embedded {
std::span<const runtime::EmbeddedAsset> ui_files();
}

namespace {
// #07060d, the base colour of every page: what a window shows before its page paints.
constexpr framework::Rgba kPageBase{7, 6, 13, 255};
}  // namespace

framework::WindowConfig main_window_config() {
  framework::WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Orvex";
  w.width = 1360;
  w.height = 860;
  w.min_width = 1020;
  w.min_height = 660;
  w.center = true;
  // Starts hidden; the other two windows leave this field at its default.
  w.visible = false;
  w.decorations = false;
  w.shadow = true;
  w.background_color = kPageBase;
  return w;
}

framework::WindowConfig updater_window_config() {
  framework::WindowConfig w;
  w.label = "updater";
  w.page = "updater.html";
  w.title = "Orvex";
  w.width = 340;
  w.height = 390;
  w.resizable = false;
  w.decorations = false;
  w.always_on_top = true;
  w.center = true;
  w.background_color = kPageBase;  // the pages' dark base, before the splash has painted
  return w;
}

framework::WindowConfig installer_window_config() {
  framework::WindowConfig w;
  w.label = "installer";
  w.page = "installer.html";
  w.title = "Install Orvex";
  w.width = 476;
  w.height = 596;
  w.resizable = false;
  w.decorations = false;
  w.center = true;
  w.background_color = kPageBase;
  return w;
}

bool is_semantic_version(std::string_view text) {
  // "1.2.3-rc.1+5" splits into the core "1.2.3" and the rest "rc.1+5"; with neither sign the
  // position is npos and the core is the whole text.
  const auto core_end = text.find_first_of("-+");
  std::string_view core = text.substr(0, core_end);
  int parts = 0;
  while (true) {
    const auto dot = core.find('.');
    const std::string_view number = core.substr(0, dot);
    // An empty number catches "", "1..2" and the trailing dot of "1.2."; "0" passes, "01" does
    // not.
    if (number.empty() || (number.size() > 1 && number.front() == '0')) return false;
    for (char c : number)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (parts != 3) return false;
  if (core_end == std::string_view::npos) return true;
  const std::string_view rest = text.substr(core_end + 1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
  return true;
}

std::expected<framework::Context, std::string> build_app_context() {
  if (!is_semantic_version(kVersion))
    return std::unexpected(std::string("the version is not a semantic version: ") + std::string(kVersion));
  framework::Context context;
  context.config.product_name = std::string(kProductName);
  context.config.version = std::string(kVersion);
  context.config.identifier = std::string(kIdentifier);
  context.config.windows = {main_window_config()};
  context.config.hosted_project = framework::read_hosted_project();
  context.assets = runtime::AssetTable(embedded::ui_files());
  return context;
}

}  // namespace orvex::app
