/*
 * Defines the two constant lists that game detection searches by executable name, and publishes
 * them as spans. The arrays stay private to this file, and the spans only point into them, so
 * nothing is copied and readers need no lock.
 */
#include "replay/capture/game_tables.hpp"

namespace orvex::replay::capture {

namespace {

// Matched by whole name against a lower-cased image name, so an entry needs its extension and must
// be written in lower case to have any effect.
constexpr std::string_view kNonGames[] = {
    "explorer.exe",       "searchhost.exe",    "shellexperiencehost.exe", "startmenuexperiencehost.exe",
    "applicationframehost.exe", "taskmgr.exe", "cmd.exe",                 "powershell.exe",
    "pwsh.exe",           "windowsterminal.exe", "code.exe",              "devenv.exe",
    "antigravity.exe",    "chrome.exe",        "msedge.exe",              "msedgewebview2.exe",
    "firefox.exe",        "brave.exe",         "opera.exe",               "vivaldi.exe",
    "discord.exe",        "discordptb.exe",    "discordcanary.exe",       "spotify.exe",
    "steamwebhelper.exe", "obs64.exe",         "notepad.exe",
};

// Searched from the top, by whole name and then by stem within each entry, so a short stem placed
// early can take a name meant for a later entry. Two images may share a display name, as the bg3
// pair does.
constexpr KnownGame kKnownGames[] = {
    {"robloxplayerbeta.exe", "Roblox"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"},
    {"javaw.exe", "Minecraft"},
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
    {"dota2.exe", "Dota 2"},
    {"destiny2.exe", "Destiny 2"},
    {"escapefromtarkov.exe", "Escape from Tarkov"},
    {"warframe.x64.exe", "Warframe"},
    {"genshinimpact.exe", "Genshin Impact"},
    {"terraria.exe", "Terraria"},
    {"stardew valley.exe", "Stardew Valley"},
    {"hollow_knight.exe", "Hollow Knight"},
    {"lethal company.exe", "Lethal Company"},
    {"phasmophobia.exe", "Phasmophobia"},
    {"geometrydash.exe", "Geometry Dash"},
    {"osu!.exe", "osu!"},
    {"wow.exe", "World of Warcraft"},
    {"ffxiv_dx11.exe", "Final Fantasy XIV"},
    {"tf_win64.exe", "Team Fortress 2"},
    {"sotgame.exe", "Sea of Thieves"},
    {"dayz_x64.exe", "DayZ"},
    {"tslgame.exe", "PUBG"},
    {"haloinfinite.exe", "Halo Infinite"},
};

// The array sizes are deduced, so adding or removing an entry stops the build until the count here
// is changed too.
static_assert(std::size(kNonGames) == 27);
static_assert(std::size(kKnownGames) == 42);

}  // namespace

// A const at namespace scope is local to its file by default; the extern declarations in the
// included header make these two visible elsewhere.
const std::span<const std::string_view> NON_GAME_PROCESSES{kNonGames};
const std::span<const KnownGame> KNOWN_GAMES{kKnownGames};

}  // namespace orvex::replay::capture
