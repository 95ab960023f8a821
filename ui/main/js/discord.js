// The Discord settings push of the main page: the stored record goes to the back end,
// which keeps the access token; the page draws the status it answers. Plain page-global
// functions; the page's single thread.
// Prefix: discord.
// Provides: pushDiscordConfig, syncDiscordStatus.

// The record as pushed: the page's copy never holds a token, but a token left by an
// older version in storage is handed over once (and is gone from storage after). The
// page's own `signed_in` mark stays in the page.
function discordConfigToPush() {
  const config = Object.assign({}, state.discordCfg);
  delete config.signed_in;
  if (legacyDiscordToken) config.access_token = legacyDiscordToken;
  return config;
}

// What a reported push tells the user about the answered status; "" for nothing.
function discordPushOutcome(status) {
  const s = isObject(status) ? status : {};
  if (typeof s.last_error === "string" && s.last_error) return { text: s.last_error, isErr: true };
  if (s.rpc_active === true) {
    const who = typeof s.connected_user === "string" && s.connected_user ? " (" + s.connected_user + ")" : "";
    return { text: "Discord Rich Presence active" + who, isErr: false };
  }
  if (s.pipe_detected === false)
    return { text: "Discord Desktop isn't running — Rich Presence will auto-connect when opened", isErr: false };
  return { text: "", isErr: false };
}

async function pushDiscordConfig(reconnect = false, quiet = true) {
  savePrefs();
  if (!invoke) return;
  try {
    await pushChained("update_discord_config", { config: discordConfigToPush() });
    forgetLegacyDiscordToken();
    const status = await invoke(reconnect ? "sync_discord_ipc" : "get_discord_status", {});
    state.discordStatus = status;
    renderConnectionsUI(status);
    const outcome = discordPushOutcome(status);
    if (!quiet && outcome.text) showToast(outcome.text, outcome.isErr);
  } catch (e) {
    if (!quiet) showToast(errorText(e), true);
  }
}

function syncDiscordStatus(quiet = false) {
  return pushDiscordConfig(true, quiet);
}
