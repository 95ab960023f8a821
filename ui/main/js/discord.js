// The Discord settings push of the main page: the stored record goes to the back end,
// which keeps the access token; the page draws the status it answers. Plain page-global
// functions; the page's single thread.

// The record as pushed: the page's copy never holds a token, but a token left by an
// older version in storage is handed over once (and is gone from storage after).
function discordConfigToPush() {
  const config = Object.assign({}, state.discordCfg);
  if (legacyDiscordToken) config.access_token = legacyDiscordToken;
  return config;
}

async function pushDiscordConfig(reconnect = false, quiet = true) {
  savePrefs();
  if (!invoke) return;
  try {
    await pushChained("update_discord_config", { config: discordConfigToPush() });
    legacyDiscordToken = "";
    const status = await invoke(reconnect ? "sync_discord_ipc" : "get_discord_status", {});
    state.discordStatus = status;
    callIfPresent("renderConnectionsUI", status);
  } catch (e) {
    if (!quiet) showToast(errorText(e), true);
  }
}

function syncDiscordStatus(quiet = false) {
  return pushDiscordConfig(true, quiet);
}
