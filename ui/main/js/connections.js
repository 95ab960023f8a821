// The Connections tab and the Settings page's Discord card: the Discord link's pills,
// profile, friends and presence preview, drawn from the held status and settings; the
// browser login, disconnect, friend invites and the five presence switches. Needs the bridge (invoke), toasts,
// savePrefs/normalizeDiscordConfig, pushDiscordConfig/syncDiscordStatus, switchTab and
// the RES_META/FPS_META tables. Keeps its state in state.discordCfg, state.discordStatus,
// state.discordLoginBusy, state.discordLoginError and state.discordLoginAddress. Plain page-global functions;
// the page's single thread.
// Prefix: conn.
// Provides: renderConnectionsUI, renderLiveDiscordFriends, updateRpcElapsedClock,
// refreshDiscordStatus, wireConnectionsPage.

// The five presence switches: element id and settings field.
const CONN_SWITCHES = [
  ["rpc-enabled-chk", "rpc_enabled"],
  ["rpc-show-game-chk", "rpc_show_game"],
  ["rpc-show-specs-chk", "rpc_show_specs"],
  ["rpc-show-elapsed-chk", "rpc_show_elapsed"],
  ["rpc-show-idle-chk", "rpc_show_idle"],
];

// The values every drawing works from: status S, settings C and what they add up to.
function connView(snap) {
  const status = isObject(snap) ? snap : isObject(state.discordStatus) ? state.discordStatus : {};
  const cfg = state.discordCfg;
  const profile = isObject(status.user_profile) ? status.user_profile : isObject(cfg.oauth_user) ? cfg.oauth_user : null;
  const signedIn = status.oauth_connected === true || (cfg.signed_in === true && isObject(cfg.oauth_user));
  const live = status.rpc_active === true;
  return { status, cfg, profile, signedIn, live, linked: !!profile || signedIn || live };
}

// Writes a pill's text and its connected style.
function connPill(id, text, connected) {
  const pill = $(id);
  if (!pill) return;
  pill.textContent = text;
  pill.classList.toggle("connected", !!connected);
}

// The account link a status describes, as one text: a status that differs in it is a real
// change of state, which ends a failed login's error line. Whether the Discord client runs
// says nothing of the login.
function connLinkBasis(status) {
  const profile = isObject(status.user_profile) ? textOrEmpty(status.user_profile.id) : "";
  return JSON.stringify([status.oauth_connected === true, profile]);
}

// A login no browser could be opened for: the address to open by hand and why, shown while
// the login waits for it; else null.
state.discordLoginAddress = null;

function connLoginAddressText(held) {
  return "No browser could be opened (" + held.why + "). To sign in, open this address in a browser: " + held.url;
}

// The back end could not open a browser for the running login: the address goes on the error line at once.
function connLoginAddress(payload) {
  const url = isObject(payload) ? textOrEmpty(payload.url) : "";
  if (!state.discordLoginBusy || !url) return;
  state.discordLoginAddress = { url, why: textOrEmpty(payload.error) || "no browser" };
  renderConnectionsUI(null);
  showToast("No browser could be opened: open the sign-in address shown on the Connections tab", true);
}

// The error line's text: a waiting login's address to open by hand; else the status's own
// error, else a failed login's, which stays through redraws and fresh statuses until the user
// acts again or the link's state changes.
function connErrorText(status) {
  if (state.discordLoginBusy && state.discordLoginAddress) return connLoginAddressText(state.discordLoginAddress);
  const own = textOrEmpty(status.last_error);
  const held = state.discordLoginError;
  if (own || !held) return own;
  if (held.basis === connLinkBasis(status)) return held.text;
  state.discordLoginError = null;
  return "";
}

function connStatePill(v) {
  if (v.signedIn && v.live) return "Logged In • Rich Presence Live";
  if (v.signedIn) return "Logged In with Discord";
  if (v.live) return "Connected via Desktop IPC";
  return "Not Connected";
}

function connDrawProfile(v) {
  setShown("conn-discord-profile", !!v.profile);
  if (!v.profile) return;
  const p = v.profile;
  setText("conn-discord-display-name", textOrEmpty(p.global_name) || textOrEmpty(p.username) || "Discord User");
  setText("conn-discord-handle", "@" + (textOrEmpty(p.username) || "user") + " • ID " + (textOrEmpty(p.id) || "—"));
  setText("conn-auth-badge", v.signedIn && v.live ? "OAuth2 + RPC" : v.signedIn ? "OAuth2" : "Desktop IPC");
  const avatar = $("conn-discord-avatar");
  const url = safeWebUrl(p.avatar_url);
  if (avatar && !url) avatar.removeAttribute("src");
  else if (avatar && avatar.getAttribute("src") !== url) avatar.setAttribute("src", url);
}

function connSettingsLine(v) {
  if (v.profile) {
    const name = textOrEmpty(v.profile.global_name) || textOrEmpty(v.profile.username);
    return v.live ? "Connected • " + name + " (Rich Presence Live)" : "Linked • " + name;
  }
  return v.status.pipe_detected === true ? "Discord Desktop Detected" : "Discord Offline";
}

function connPreviewLines(v) {
  if (!v.cfg.rpc_enabled) return ["Rich Presence disabled", "No activity shown on your Discord profile"];
  const details = textOrEmpty(v.status.rpc_details) ||
    (state.recordingActive ? "Recording Gameplay" : state.running ? "Instant Replay Armed" : "In Orvex Clip Studio");
  let line = textOrEmpty(v.status.rpc_state);
  if (!line) {
    const res = RES_META[state.clipProfile.resolution] || RES_META.Native;
    const fps = FPS_META[state.clipProfile.framerate] || FPS_META.Fps60;
    line = state.running ? res.label + " • " + fps.label : "Browsing Clips";
  }
  return [details, line];
}

function renderConnectionsUI(snap) {
  const v = connView(snap);
  setShown("rail-conn-dot", v.linked);
  connPill("conn-nav-discord-pill", v.signedIn ? "Linked" : v.live ? "IPC" : "Off", false);
  connPill("conn-nav-rpc-pill", v.live && v.cfg.rpc_enabled ? "Live" : v.cfg.rpc_enabled ? "Armed" : "Off", false);
  const pipe = v.status.pipe_detected === true;
  connPill("conn-pipe-pill", pipe ? "Discord Desktop Running" : "Discord Desktop Not Running", pipe);
  connPill("conn-state-pill", connStatePill(v), v.signedIn || v.live);
  connDrawProfile(v);
  setShown("conn-discord-login-row", !(v.signedIn && v.profile && !state.discordLoginBusy));
  const login = $("btn-discord-oauth-login");
  if (login) login.disabled = state.discordLoginBusy;
  setText("btn-discord-oauth-label", state.discordLoginBusy ? "Waiting for Discord in browser…" : "Login with Discord");
  renderLiveDiscordFriends(Array.isArray(v.status.friends) ? v.status.friends : [], v.linked);
  const error = connErrorText(v.status);
  setShown("conn-discord-error", !!error);
  setText("conn-discord-error", error);
  setText("discord-pipe-status", connSettingsLine(v));
  for (const [id, field] of CONN_SWITCHES) {
    const box = $(id);
    if (box) box.checked = v.cfg[field] === true;
  }
  if (!v.cfg.rpc_enabled) connPill("rpc-live-pill", "Paused", false);
  else if (v.live) connPill("rpc-live-pill", "Live on Discord", true);
  else connPill("rpc-live-pill", pipe ? "Ready" : "Waiting for Discord", false);
  const [details, line] = connPreviewLines(v);
  setText("rpc-prev-details", details);
  setText("rpc-prev-state", line);
  updateRpcElapsedClock();
}

function updateRpcElapsedClock() {
  const line = $("rpc-prev-elapsed");
  if (!line) return;
  const cfg = state.discordCfg;
  line.hidden = !(cfg.rpc_show_elapsed && cfg.rpc_enabled);
  if (line.hidden) return;
  const start = isObject(state.discordStatus) ? state.discordStatus.rpc_started_at : null;
  if (typeof start !== "number" || !Number.isFinite(start)) {
    line.textContent = "00:00 elapsed";
    return;
  }
  const d = Math.max(0, Math.floor(Date.now() / 1000) - start);
  const h = Math.floor(d / 3600);
  const ms = pad2(Math.floor((d % 3600) / 60)) + ":" + pad2(d % 60);
  line.textContent = (h >= 1 ? pad2(h) + ":" + ms : ms) + " elapsed";
}

function connFriendRow(friend) {
  const f = isObject(friend) ? friend : {};
  const name = textOrEmpty(f.display_name);
  const row = makeEl("div", "conn-friend");
  const text = makeEl("div", "conn-friend-text");
  text.append(makeEl("div", "conn-friend-name", name),
    makeEl("div", "muted conn-friend-game", (textOrEmpty(f.game_name) || "In Game") + " • " + (textOrEmpty(f.elapsed_label) || "Playing now")));
  const invite = makeEl("button", "btn-glass compact conn-invite-btn", "Invite ➤");
  invite.addEventListener("click", () => connInvite(typeof f.user_id === "string" && f.user_id ? f.user_id : null, name));
  row.append(text, invite);
  return row;
}

function renderLiveDiscordFriends(friends, isLinked) {
  const list = $("conn-live-friends-list");
  if (!list) return;
  list.replaceChildren();
  if (!isLinked) {
    list.appendChild(makeEl("div", "muted conn-caption",
      "Sign in with Discord to automatically detect friends playing the same game in your in-game overlay."));
  } else if (friends.length === 0) {
    list.appendChild(makeEl("div", "muted conn-caption",
      "No Discord friends currently detected in a game — friends playing the same game will appear here and in your overlay automatically."));
  } else {
    for (const friend of friends) list.appendChild(connFriendRow(friend));
  }
}

async function connInvite(userId, name) {
  if (!invoke) return;
  try {
    await invoke("invite_discord_friend", { userId });
    showToast("Opened Discord invite for " + name);
  } catch (e) {
    // The Discord client may simply not be installed: nothing to report.
  }
}

function connSwitchSection(secId) {
  document.querySelectorAll("[data-conn-sec]").forEach((b) => b.classList.toggle("active", b.dataset.connSec === secId));
  document.querySelectorAll(".conn-sec").forEach((s) => s.classList.toggle("active", s.id === "conn-sec-" + secId));
}

async function refreshDiscordStatus() {
  if (!invoke) return;
  try {
    state.discordStatus = await invoke("get_discord_status", {});
    renderConnectionsUI(state.discordStatus);
  } catch (e) {
    // The previous status stays on screen.
  }
}

async function connLogin() {
  if (!invoke || state.discordLoginBusy) return;
  state.discordLoginBusy = true;
  state.discordLoginError = null;
  state.discordLoginAddress = null;
  renderConnectionsUI(null);
  showToast("Opening Discord login in your browser…");
  try {
    const status = await invoke("login_with_discord", {});
    state.discordCfg = normalizeDiscordConfig(await invoke("get_discord_config", {}));
    state.discordStatus = status;
    savePrefs();
    renderConnectionsUI(status);
    const user = state.discordCfg.oauth_user;
    showToast("Logged in with Discord as " + (textOrEmpty(status && status.connected_user) || (user && textOrEmpty(user.username)) || "Discord"));
  } catch (e) {
    const text = errorText(e);
    state.discordStatus = Object.assign({}, state.discordStatus, { last_error: text });
    state.discordLoginError = { text, basis: connLinkBasis(state.discordStatus) };
    renderConnectionsUI(state.discordStatus);
    showToast(text, true);
  } finally {
    state.discordLoginBusy = false;
    state.discordLoginAddress = null;
    renderConnectionsUI(null);
  }
}

async function connDisconnect() {
  if (!invoke) return;
  state.discordLoginError = null;
  try {
    const status = await invoke("disconnect_discord", {});
    Object.assign(state.discordCfg, { enabled: false, access_token: "", oauth_user: null, signed_in: false });
    state.discordStatus = status;
    savePrefs();
    renderConnectionsUI(status);
    showToast("Disconnected Discord account & cleared Rich Presence");
  } catch (e) {
    showToast(errorText(e), true);
  }
}

function wireConnectionsPage() {
  const on = (id, fn) => {
    const node = $(id);
    if (node) node.addEventListener("click", fn);
  };
  document.querySelectorAll("[data-conn-sec]").forEach((b) =>
    b.addEventListener("click", () => connSwitchSection(b.dataset.connSec)));
  on("btn-goto-connections", () => {
    switchTab("connections");
    connSwitchSection("discord");
  });
  // A push the user starts ends a failed login's error line.
  const pushed = (push) => () => {
    state.discordLoginError = null;
    return push();
  };
  on("btn-sync-discord", pushed(() => syncDiscordStatus(false)));
  on("btn-conn-reconnect", pushed(() => syncDiscordStatus(false)));
  on("btn-rpc-push-now", pushed(() => pushDiscordConfig(true, false)));
  on("btn-discord-oauth-login", connLogin);
  if (listen) listen("discord-login-address", (e) => connLoginAddress(e && e.payload)).catch(() => {});
  on("btn-conn-disconnect", connDisconnect);
  for (const [id, field] of CONN_SWITCHES) {
    const box = $(id);
    if (box) box.addEventListener("change", pushed(() => {
      state.discordCfg[field] = box.checked;
      return pushDiscordConfig(false, true);
    }));
  }
}
