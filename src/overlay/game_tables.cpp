/*
 * Holds two constant tables and the lookup over the second. The ignore list is exported for
 * callers to search themselves, while known games are found by a linear walk that compares image
 * names first and then the title word. A row that fails either test hands over to the next, so row
 * order matters only where several rows fit the same image and title.
 */
#include "overlay/game_tables.hpp"

namespace orvex::overlay {

namespace {

// Entries must be lower case with their ".exe", because detect_game compares them for exact
// equality with a lower-cased file name.
constexpr std::string_view kIgnored[] = {
    "cmd.exe",         "pwsh.exe",           "code.exe",           "brave.exe",
    "opera.exe",       "obs64.exe",          "devenv.exe",         "chrome.exe",
    "msedge.exe",      "taskmgr.exe",        "firefox.exe",        "discord.exe",
    "notepad.exe",     "spotify.exe",        "explorer.exe",       "powershell.exe",
    "searchhost.exe",  "msedgewebview2.exe", "steamwebhelper.exe", "windowsterminal.exe",
    "shellexperiencehost.exe", "applicationframehost.exe", "startmenuexperiencehost.exe",
};

// The known games first, then the other image names the same games ship under.
constexpr OverlayGame kGames[] = {
    {"robloxplayerbeta.exe", "Roblox"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"},
    {"javaw.exe", "Minecraft", "minecraft"},
    {"minecraft.windows.exe", "Minecraft"},
    {"cs2.exe", "Counter-Strike 2"},
    {"valorant-win64-shipping.exe", "VALORANT"},
    {"r5apex.exe", "Apex Legends"},
    {"fortniteclient-win64-shipping.exe", "Fortnite"},
    {"eldenring.exe", "ELDEN RING"},
    {"gta5.exe", "Grand Theft Auto V"},
    {"fivem.exe", "FiveM"},
    {"overwatch.exe", "Overwatch 2"},
    {"rocketleague.exe", "Rocket League"},
    {"rainbowsix.exe", "Rainbow Six Siege"},
    {"cod.exe", "Call of Duty"},
    {"helldivers2.exe", "HELLDIVERS 2"},
    {"deadlock.exe", "Deadlock"},
    {"rustclient.exe", "Rust"},
    {"marvel-win64-shipping.exe", "Marvel Rivals"},
    {"bg3.exe", "Baldur's Gate 3"},
    {"bg3_dx11.exe", "Baldur's Gate 3"},
    {"cyberpunk2077.exe", "Cyberpunk 2077"},
    {"league of legends.exe", "League of Legends"},
    // Known variants.
    {"java.exe", "Minecraft", "minecraft"},
    {"r5apex_dx12.exe", "Apex Legends"},
    {"fortniteclient-win64-shipping_eac.exe", "Fortnite"},
    {"fortniteclient-win64-shipping_be.exe", "Fortnite"},
    {"gta5_enhanced.exe", "Grand Theft Auto V"},
    {"rainbowsix_vulkan.exe", "Rainbow Six Siege"},
    {"rainbowsix_be.exe", "Rainbow Six Siege"},
    {"modernwarfare.exe", "Call of Duty"},
};

// Adding or removing an ignored name stops the build until this count is changed too.
static_assert(std::size(kIgnored) == 23);

// Strips one lower-case ".exe" and leaves other names whole: "cs2.exe" and "cs2" both give "cs2".
std::string_view stem(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return name;
}

}  // namespace

// The spans only point at the arrays above, which have static storage and so stay valid for the
// whole run.
const std::span<const std::string_view> IGNORED_PROCESSES{kIgnored};
const std::span<const OverlayGame> OVERLAY_GAME_TABLE{kGames};

std::optional<std::string> known_overlay_game(std::string_view image, std::string_view lower_title) {
  // An image name that could not be read arrives empty and matches no row, whatever the title
  // says.
  if (image.empty()) return std::nullopt;
  for (const auto& game : OVERLAY_GAME_TABLE) {
    if (image != game.image && stem(image) != stem(game.image)) continue;
    // A "javaw.exe" window titled "editor" lacks "minecraft", so this row is passed over and the
    // search goes on.
    if (!game.title_word.empty() && lower_title.find(game.title_word) == std::string_view::npos) continue;
    return std::string(game.name);
  }
  return std::nullopt;
}

}  // namespace orvex::overlay
