// The Connections tab and the Settings page's Discord card against the real application,
// a Discord client stand-in on the application's sockets and a local Discord API server:
// the link's states as the pills, profile, friends, preview and card show them (and the
// toast of a reported push), a linked user at boot before any status, the browser login
// through the loopback (busy, a second click, a cancel, the token kept out of the page),
// invites, quiet switch pushes, disconnect and the card's two buttons.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const http = require("node:http");
const { holdCalls, startSession, waitFor, sleep } = require("./fixture.js");
const { startDiscordPeer } = require("./discord_peer.js");
const { watchToasts } = require("./page_checks.js");

const PREFS = "replay_prefs_v3";
const MARKUP_NAME = '<img src=x onerror="window.__friendRan=1">Mallory';
const MARKUP_GAME = "<b>Apex</b> Legends";
const NELLY = { id: "4194304", username: "nelly", global_name: "Nelly", avatar_url: null };

// Friends as Discord reports them: one with markup in its name, one with markup in its
// game, one without an id, one without an activity (never listed).
const RELATIONSHIPS = [
  { type: 1, user: { id: "9000", username: "mallory", global_name: MARKUP_NAME },
    presence: { status: "online", activity: { name: "Rust" } } },
  { type: 1, user: { id: "9001", username: "bob", global_name: "Bob" },
    presence: { status: "online", activity: { name: MARKUP_GAME } } },
  { type: 1, user: { username: "noid", global_name: "No Id" },
    presence: { status: "idle", activity: { name: "Rust" } } },
  { type: 1, user: { id: "9003", username: "away", global_name: "Away" }, presence: { status: "online" } },
];

const SIGNED_IN_CFG = { oauth_user: NELLY, signed_in: true };

// Every element the drawing writes, read in one go.
function readPage(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const pill = (id) => [text(id), document.getElementById(id).classList.contains("connected")];
    const shown = (id) => !document.getElementById(id).hidden;
    return {
      railDot: shown("rail-conn-dot"),
      nav: [text("conn-nav-discord-pill"), text("conn-nav-rpc-pill")],
      pipe: pill("conn-pipe-pill"),
      state: pill("conn-state-pill"),
      profile: shown("conn-discord-profile")
        ? [text("conn-discord-display-name"), text("conn-discord-handle"), text("conn-auth-badge")] : null,
      loginRow: shown("conn-discord-login-row"),
      error: shown("conn-discord-error") ? text("conn-discord-error") : null,
      friends: Array.from(document.querySelectorAll("#conn-live-friends-list .conn-friend"),
        (row) => [row.querySelector(".conn-friend-name").textContent, row.querySelector(".conn-friend-game").textContent]),
      caption: (document.querySelector("#conn-live-friends-list .conn-caption") || { textContent: null }).textContent,
      card: text("discord-pipe-status"),
      preview: [...pill("rpc-live-pill"), text("rpc-prev-details"), text("rpc-prev-state")],
      elapsed: shown("rpc-prev-elapsed") ? text("rpc-prev-elapsed") : null,
    };
  });
}

const NOT_LINKED_CAPTION = "Sign in with Discord to automatically detect friends playing the same game in your in-game overlay.";
const NO_FRIENDS_CAPTION = "No Discord friends currently detected in a game — friends playing the same game will appear here and in your overlay automatically.";
const NOT_RUNNING = "Discord Desktop isn't running — Rich Presence will auto-connect when opened";
const SHOWN_FRIENDS = [[MARKUP_NAME, "Rust • Playing now"], ["Bob", MARKUP_GAME + " • Playing now"], ["No Id", "Rust • Playing now"]];

const BASE = {
  railDot: false, nav: ["Off", "Armed"], pipe: ["Discord Desktop Not Running", false], state: ["Not Connected", false],
  profile: null, loginRow: true, error: null, friends: [], caption: NOT_LINKED_CAPTION, card: "Discord Offline",
  preview: ["Waiting for Discord", false, "In Orvex Clip Studio", "Browsing Clips"], elapsed: "00:00 elapsed",
};
const SIGNED_IN = {
  railDot: true, nav: ["Linked", "Armed"], state: ["Logged In with Discord", true],
  profile: ["Nelly", "@nelly • ID 4194304", "OAuth2"], loginRow: false, caption: NO_FRIENDS_CAPTION, card: "Linked • Nelly",
};
const LIVE = {
  railDot: true, nav: ["Linked", "Live"], pipe: ["Discord Desktop Running", true],
  state: ["Logged In • Rich Presence Live", true], profile: ["Nelly", "@nelly • ID 4194304", "OAuth2 + RPC"],
  loginRow: false, card: "Connected • Nelly (Rich Presence Live)",
  preview: ["Live on Discord", true, "In Orvex Clip Studio", "Browsing Clips"],
};

// Each state: the page's stored Discord record, whether the back end holds a token, the
// stand-in's options (none: no client), when the back end has settled, what the page
// shows after "Sync" and the toast of that push ([text, is error] or null).
const STATES = [
  { name: "no client", cfg: null, token: false, peer: null, ready: (s) => !s.pipe_detected,
    want: BASE, toast: [NOT_RUNNING, false], shot: "connections-not-connected" },
  { name: "client without sign-in", cfg: null, token: false, peer: {}, ready: (s) => s.pipe_detected,
    want: Object.assign({}, BASE, { pipe: ["Discord Desktop Running", true], card: "Discord Desktop Detected",
      preview: ["Ready", false, "In Orvex Clip Studio", "Browsing Clips"] }), toast: null },
  { name: "signed in, client closed", cfg: SIGNED_IN_CFG, token: true, peer: null, ready: (s) => s.oauth_connected,
    want: Object.assign({}, BASE, SIGNED_IN), toast: [NOT_RUNNING, false] },
  { name: "signed in with the client running", cfg: SIGNED_IN_CFG, token: true, peer: {}, ready: (s) => s.rpc_active,
    want: Object.assign({}, BASE, LIVE, { friends: SHOWN_FRIENDS, caption: null, elapsed: /^00:\d\d elapsed$/ }),
    toast: ["Discord Rich Presence active (Nelly)", false], shot: "connections-live" },
  { name: "a failed handshake", cfg: SIGNED_IN_CFG, token: true, peer: { rejectHandshake: "Invalid Client ID" },
    ready: (s) => s.last_error === "Invalid Client ID",
    want: Object.assign({}, BASE, SIGNED_IN, { pipe: ["Discord Desktop Running", true], error: "Invalid Client ID",
      preview: ["Ready", false, "In Orvex Clip Studio", "Browsing Clips"] }),
    toast: ["Invalid Client ID", true], shot: "connections-failed-handshake" },
  { name: "a last error while live", cfg: SIGNED_IN_CFG, token: true, peer: { refuseAuth: "Invalid <i>token</i>" },
    ready: (s) => s.rpc_active && !!s.last_error,
    want: Object.assign({}, BASE, LIVE, { caption: NO_FRIENDS_CAPTION, elapsed: /^00:\d\d elapsed$/,
      error: "Discord refused the access token: Invalid <i>token</i>" }),
    toast: ["Discord refused the access token: Invalid <i>token</i>", true] },
  { name: "presence switched off", cfg: { rpc_enabled: false, rpc_show_elapsed: true }, token: false, peer: null,
    ready: (s) => !s.pipe_detected,
    want: Object.assign({}, BASE, { nav: ["Off", "Off"], elapsed: null,
      preview: ["Paused", false, "Rich Presence disabled", "No activity shown on your Discord profile"] }),
    toast: [NOT_RUNNING, false] },
  // The replay buffer armed for a game in front: the presence names it.
  { name: "in a game", cfg: SIGNED_IN_CFG, token: true, peer: {}, game: true,
    ready: (s) => s.rpc_active && s.rpc_details === "Clipping Apex Legends",
    want: Object.assign({}, BASE, LIVE, { friends: SHOWN_FRIENDS, caption: null, elapsed: /^00:\d\d elapsed$/,
      preview: ["Live on Discord", true, "Clipping Apex Legends", "(the back end's state line)"] }),
    toast: ["Discord Rich Presence active (Nelly)", false], shot: "connections-in-game" },
];
const GAME_PID = 4242;

// A Discord API stand-in answering the current user for one token.
function startDiscordApi(token, user) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, auth: req.headers.authorization });
    const ok = req.url === "/api/v10/users/@me" && req.headers.authorization === "Bearer " + token;
    res.writeHead(ok ? 200 : 401, { "Content-Type": "application/json" });
    res.end(JSON.stringify(ok ? user : { message: "401: Unauthorized" }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ seen, base: "http://127.0.0.1:" + server.address().port, close: () => new Promise((d) => server.close(d)) })));
}

// Records the page's toasts and keeps the promise of the last push it starts.
async function watchPage(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) =>
      window.__toasts.push([n.textContent, n.classList.contains("err")])))).observe(document.getElementById("toast-area"), { childList: true });
    const push = window.pushDiscordConfig;
    window.pushDiscordConfig = (...args) => (window.__lastPush = push(...args));
  });
}

const toasts = (page) => page.evaluate(() => window.__toasts.splice(0));

// Clicks and waits for the push the click started.
async function clickPush(page, selector) {
  await page.evaluate(() => { window.__lastPush = null; });
  await page.click(selector);
  await page.waitForFunction(() => window.__lastPush !== null);
  await page.evaluate(() => window.__lastPush);
}

test("the Discord link on the Connections tab and the Settings card", async (t) => {
  const api = await startDiscordApi("tok-123", { id: "4194304", username: "nelly", global_name: " Nelly ", avatar: "a_feed" });
  t.after(() => api.close());
  const session = await startSession({ env: { ORVEX_DISCORD_API_BASE: api.base } });
  t.after(() => session.close());
  const { app, context } = session;
  // Avatars come from Discord's image host: a local picture instead.
  await context.route("https://cdn.discordapp.com/**", (route) => route.fulfill({ contentType: "image/svg+xml",
    body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#5865f2"/></svg>' }));
  const folder = app.sandbox.env.XDG_RUNTIME_DIR;
  let peer = null;
  const setPeer = async (options) => {
    if (peer) await peer.close();
    peer = options ? await startDiscordPeer(folder, Object.assign({ user: { id: "42", username: "desk" }, relationships: RELATIONSHIPS }, options)) : null;
  };
  t.after(() => peer && peer.close());

  const page = await session.open();
  // Puts the back end and the page in a state: the page reloaded with `cfg` stored.
  const enter = async ({ cfg, token, peer: options, ready, game }) => {
    await app.invoke("disconnect_discord");
    await setPeer(options);
    if (token) {
      await app.invoke("update_discord_config", {
        config: { enabled: true, client_id: "", access_token: "tok-secret", oauth_user: NELLY },
      });
    }
    await page.evaluate(([key, stored]) => localStorage.setItem(key, JSON.stringify(stored ? { discordCfg: stored } : {})),
      [PREFS, cfg]);
    const from = (await app.invocations()).length;
    await page.reload();
    await waitFor(async () => (await app.invocations()).slice(from).some((e) => e.command === "sync_discord_ipc" && e.outcome),
      15000, "the boot sync");
    await page.waitForFunction(() => state.discordStatus !== null);
    if (game) {
      const started = await app.control({
        op: "start_process", process: { pid: GAME_PID, image: "C:\\Games\\Apex\\r5apex.exe" },
        windows: [{ title: "Apex Legends", rect: { x: 0, y: 0, width: 1280, height: 720 } }],
      });
      assert.strictEqual(started.ok, true, JSON.stringify(started));
      assert.strictEqual((await app.control({ op: "front", window: "Apex Legends" })).ok, true);
      await page.waitForFunction(() => state.running, null, { timeout: 30000 });
    }
    await waitFor(async () => ready(await app.invoke("get_discord_status")), 15000, "the link settled");
    await watchPage(page);
  };

  await t.test("a linked user shows connected at boot, before any status", async () => {
    await app.invoke("disconnect_discord");
    await page.evaluate(([key, cfg]) => localStorage.setItem(key, JSON.stringify({ discordCfg: cfg })), [PREFS, SIGNED_IN_CFG]);
    const hold = await holdCalls(page, ["sync_discord_ipc"]);
    try {
      await page.reload();
      await waitFor(() => hold.held.length > 0, 10000, "the boot sync sent");
      const shown = await readPage(page);
      assert.deepStrictEqual([shown.railDot, shown.nav[0], shown.state, shown.loginRow, shown.card],
        [true, "Linked", ["Logged In with Discord", true], false, "Linked • Nelly"]);
      assert.strictEqual(await page.evaluate(() => state.discordStatus), null);
    } finally {
      hold.release();
      await page.unrouteAll({ behavior: "ignoreErrors" });
    }
  });

  await t.test("the states of the link", async (tt) => {
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=overlay]");
    for (const s of STATES) {
      await tt.test(s.name, async () => {
        await enter(s);
        await page.click(".rail-btn[data-tab=settings]");
        await page.click(".settings-nav-btn[data-sec=overlay]");
        await clickPush(page, "#btn-sync-discord");
        const shown = await readPage(page);
        const { elapsed, ...rest } = s.want;
        if (s.game) {
          rest.preview = rest.preview.slice(0, 3).concat((await app.invoke("get_discord_status")).rpc_state);
          assert.notStrictEqual(rest.preview[3], "Browsing Clips");
        }
        if (elapsed instanceof RegExp) assert.match(shown.elapsed, elapsed);
        else assert.strictEqual(shown.elapsed, elapsed);
        delete shown.elapsed;
        assert.deepStrictEqual(shown, rest);
        assert.deepStrictEqual(await toasts(page), s.toast ? [s.toast] : []);
        if (s.shot) {
          await page.click(".rail-btn[data-tab=connections]");
          await session.screenshot(page, s.shot);
        }
        if (s.game) {
          await app.invoke("stop_replay_buffer");
          await app.control({ op: "end_process", pid: GAME_PID });
        }
      });
    }
    assert.strictEqual(await page.evaluate(() => window.__friendRan), undefined, "nothing in a name runs");
  });

  await t.test("invites, with and without an id", async () => {
    await enter(STATES[3]);
    await page.click(".rail-btn[data-tab=connections]");
    await page.waitForFunction(() => document.querySelectorAll("#conn-live-friends-list .conn-friend").length === 3);
    const from = (await app.invocations()).length;
    for (const [row, name] of [[1, MARKUP_NAME], [3, "No Id"]]) {
      await page.click(`#conn-live-friends-list .conn-friend:nth-child(${row}) .conn-invite-btn`);
      await page.waitForFunction((n) => window.__toasts.length >= n, row === 1 ? 1 : 2);
    }
    assert.deepStrictEqual(await toasts(page), [["Opened Discord invite for " + MARKUP_NAME, false], ["Opened Discord invite for No Id", false]]);
    const invites = (await app.invocations()).slice(from).filter((e) => e.command === "invite_discord_friend");
    assert.deepStrictEqual(invites.map((e) => e.args.userId), ["9000", null]);
    const { urls } = await app.control({ op: "observe" });
    assert.ok(urls.includes("discord://-/users/9000") && urls.includes("discord://-/channels/@me"), JSON.stringify(urls));
  });

  await t.test("a switch pushes quietly without a reconnect", async () => {
    await page.click("[data-conn-sec=rpc]");
    assert.ok(await page.isVisible("#conn-sec-rpc") && !(await page.isVisible("#conn-sec-discord")));
    await session.screenshot(page, "connections-presence");
    const from = (await app.invocations()).length;
    await clickPush(page, "#rpc-show-game-chk");
    const calls = (await app.invocations()).slice(from);
    const pushed = calls.find((e) => e.command === "update_discord_config");
    assert.strictEqual(pushed.args.config.rpc_show_game, false);
    assert.strictEqual(pushed.args.config.access_token, "", "the page holds no token");
    assert.ok(!("signed_in" in pushed.args.config), "the page's own mark stays in the page");
    assert.deepStrictEqual(calls.filter((e) => /discord_ipc|get_discord_status/.test(e.command)).map((e) => e.command),
      ["get_discord_status"]);
    assert.deepStrictEqual(await toasts(page), []);
    const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).discordCfg, PREFS);
    assert.strictEqual(stored.rpc_show_game, false);
    // "Sync Now" pushes with a reconnect and reports.
    const before = (await app.invocations()).length;
    await clickPush(page, "#btn-rpc-push-now");
    assert.ok((await app.invocations()).slice(before).some((e) => e.command === "sync_discord_ipc"));
    assert.deepStrictEqual(await toasts(page), [["Discord Rich Presence active (Nelly)", false]]);
  });

  await t.test("disconnect", async () => {
    await page.click("[data-conn-sec=discord]");
    await page.click("#btn-conn-disconnect");
    await page.waitForFunction(() => window.__toasts.length > 0);
    assert.deepStrictEqual(await toasts(page), [["Disconnected Discord account & cleared Rich Presence", false]]);
    const shown = await readPage(page);
    assert.deepStrictEqual([shown.railDot, shown.nav[0], shown.state[0], shown.profile, shown.loginRow, shown.caption],
      [false, "Off", "Not Connected", null, true, NOT_LINKED_CAPTION]);
    const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).discordCfg, PREFS);
    assert.deepStrictEqual([stored.enabled, stored.oauth_user, stored.signed_in], [false, null, false]);
    const status = await app.invoke("get_discord_status");
    assert.deepStrictEqual([status.oauth_connected, status.user_profile], [false, null]);
  });

  await t.test("login through the browser: a cancel, then a sign-in", async () => {
    await setPeer(null); // the status answered right after the sign-in is then settled
    // The browser is handed a private page that sends it on, so no command line carries the
    // sign-in's state: read the address from that page while the sign-in waits.
    const addressIn = (opened) => {
      if (!opened.startsWith("/")) return opened;
      try {
        const href = /href="([^"]*)"/.exec(fs.readFileSync(opened, "utf8"));
        return href ? href[1].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<")
          .replace(/&gt;/g, ">").replace(/&amp;/g, "&") : "";
      } catch {
        return "";
      }
    };
    const openedLogins = async () => (await app.control({ op: "observe" })).urls
      .filter((u) => u.includes("/oauth2/authorize") || /\/signin-[^/]*\.html$/.test(u));
    const stateOf = (opened) => new URL(addressIn(opened)).searchParams.get("state");
    const already = (await openedLogins()).length;
    const from = (await app.invocations()).length;
    // Two clicks in one go: the second finds the login running.
    await page.evaluate(() => { const b = document.getElementById("btn-discord-oauth-login"); b.click(); b.click(); });
    assert.strictEqual(await page.textContent("#btn-discord-oauth-label"), "Waiting for Discord in browser…");
    assert.strictEqual(await page.isDisabled("#btn-discord-oauth-login"), true);
    const first = (await waitFor(async () => (await openedLogins()).slice(already)[0], 10000, "the login address"));
    const browser = await context.newPage();
    await browser.goto("http://127.0.0.1:28491/callback?error=access_denied&state=" + encodeURIComponent(stateOf(first)));
    await page.waitForFunction(() => !document.getElementById("btn-discord-oauth-login").disabled, null, { timeout: 10000 });
    assert.strictEqual(await page.textContent("#btn-discord-oauth-label"), "Login with Discord");
    assert.strictEqual(await page.textContent("#conn-discord-error"), "Discord authorization was cancelled.");
    assert.deepStrictEqual(await toasts(page), [["Opening Discord login in your browser…", false],
      ["Discord authorization was cancelled.", true]]);
    assert.strictEqual((await app.invocations()).slice(from).filter((e) => e.command === "login_with_discord").length, 1,
      "one login for two clicks");
    // The error line stays through the next redraws: leaving the tab and opening it again
    // reads a fresh status, which says nothing of the login; a real change of the link ends it.
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".rail-btn[data-tab=connections]");
    await page.evaluate(() => refreshDiscordStatus());
    assert.strictEqual((await readPage(page)).error, "Discord authorization was cancelled.", "kept through a fresh status");
    const changed = await page.evaluate(() => {
      renderConnectionsUI(Object.assign({}, state.discordStatus, { oauth_connected: true,
        user_profile: { id: "4194304", username: "nelly" } }));
      const shown = !document.getElementById("conn-discord-error").hidden;
      renderConnectionsUI(null);
      return [shown, !document.getElementById("conn-discord-error").hidden];
    });
    assert.deepStrictEqual(changed, [false, false], "ended by a sign-in made elsewhere");

    await page.click("#btn-discord-oauth-login");
    const second = await waitFor(async () => (await openedLogins()).slice(already + 1)[0], 10000, "the second login address");
    await browser.goto("http://127.0.0.1:28491/callback#access_token=tok-123&token_type=Bearer&state=" +
      encodeURIComponent(stateOf(second)));
    await page.waitForFunction(() => window.__toasts.length >= 2, null, { timeout: 20000 });
    assert.deepStrictEqual(await toasts(page), [["Opening Discord login in your browser…", false], ["Logged in with Discord as Nelly", false]]);
    await browser.close();
    assert.deepStrictEqual(api.seen.map((r) => r.auth), ["Bearer tok-123"]);
    const shown = await readPage(page);
    assert.deepStrictEqual([shown.nav[0], shown.state[0], shown.profile, shown.loginRow, shown.error],
      ["Linked", "Logged In with Discord", ["Nelly", "@nelly • ID 4194304", "OAuth2"], false, null]);
    assert.match(await page.getAttribute("#conn-discord-avatar", "src"), /^https:\/\/cdn\.discordapp\.com\/avatars\/4194304\/a_feed\.gif\?size=128$/);
    const stored = await page.evaluate((key) => localStorage.getItem(key), PREFS);
    assert.ok(!stored.includes("tok-123"), "no token in the saved preferences");
    assert.deepStrictEqual(JSON.parse(stored).discordCfg.signed_in, true);
    assert.strictEqual((await app.invoke("get_discord_status")).oauth_connected, true);
  });

  await t.test("the Settings card's buttons", async () => {
    await page.click("[data-conn-sec=rpc]");
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=overlay]");
    await session.screenshot(page, "settings-discord-card");
    await page.click("#btn-goto-connections");
    assert.strictEqual(await page.evaluate(() => state.activeTab), "connections");
    assert.ok(await page.isVisible("#conn-sec-discord"));
  });

  await t.test("drawing rules: the elapsed line and a friend without labels", async () => {
    const drawn = await page.evaluate(() => {
      const now = 1800000000;
      const realNow = Date.now;
      Date.now = () => now * 1000 + 500;
      const saved = state.discordStatus;
      const lines = [3725, 65, -30].map((ago) => {
        state.discordStatus = { rpc_started_at: now - ago };
        updateRpcElapsedClock();
        return document.getElementById("rpc-prev-elapsed").textContent;
      });
      state.discordStatus = saved;
      Date.now = realNow;
      renderLiveDiscordFriends([{ display_name: "Quiet" }], true);
      return [lines, document.querySelector("#conn-live-friends-list .conn-friend-game").textContent];
    });
    assert.deepStrictEqual(drawn, [["01:02:05 elapsed", "01:05 elapsed", "00:00 elapsed"], "In Game • Playing now"]);
  });

  session.check(assert);
});

// Where the address on the error line lies at the page's width: the boxes of its text's lines,
// the card's and the window's width.
function addressLayout(page) {
  return page.evaluate(() => {
    const line = document.getElementById("conn-discord-error");
    const text = line.firstChild;
    const range = document.createRange();
    range.setStart(text, text.data.indexOf("https://"));
    range.setEnd(text, text.data.length);
    const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
    return {
      lines: [...range.getClientRects()].map(box),
      card: box(line.closest(".conn-discord-card").getBoundingClientRect()),
      width: window.innerWidth,
    };
  });
}

// Without a display nothing can open a browser: the login says so at once, with the address
// to open by hand, and waits for that address as it waits for a browser. The address wraps
// inside its card at any window width and can be selected with the mouse, whole.
test("a login with no browser to open shows its address at once and waits for it", async (t) => {
  const session = await startSession({ env: { ORVEX_SHELL_XDG_OPEN: "" } });
  t.after(() => session.close());
  const { context } = session;
  const page = await session.open();
  await page.click(".rail-btn[data-tab=connections]");
  await watchToasts(page);
  await page.click("#btn-discord-oauth-login");
  const line = await waitFor(async () => {
    const text = await page.textContent("#conn-discord-error");
    return text && text.includes("open this address") ? text : null;
  }, 60000, "the address to open by hand");
  assert.match(line, /^No browser could be opened \(Failed to open browser URL \(ShellExecuteW code 31\)\)\. To sign in, open this address in a browser: https:\/\/discord\.com\/oauth2\/authorize\?\S+$/);
  assert.strictEqual(await page.isDisabled("#btn-discord-oauth-login"), true, "the login still waits");
  assert.ok(await page.evaluate(() => window.__toastLog.some((t) => t.startsWith("No browser could be opened"))));
  const address = line.slice(line.indexOf("https://"));
  for (const width of [1280, 1920]) {
    await page.setViewportSize({ width, height: 860 });
    await session.screenshot(page, "login-address-" + width);
    const { lines, card, width: shown } = await addressLayout(page);
    assert.strictEqual(shown, width);
    assert.ok(lines.length > 0, "the address is drawn");
    for (const box of lines) {
      assert.ok(box.left >= card.left && box.right <= card.right && box.right <= width,
        width + " px: a line of the address at " + box.left + ".." + box.right + " leaves its card " +
        card.left + ".." + card.right + " or the window");
    }
    // A drag from the address's first letter to past its last selects exactly the address.
    const first = lines[0];
    const last = lines[lines.length - 1];
    await page.mouse.move(first.left + 1, (first.top + first.bottom) / 2);
    await page.mouse.down();
    await page.mouse.move(last.right + 1, (last.top + last.bottom) / 2, { steps: 4 });
    await page.mouse.up();
    assert.strictEqual(await page.evaluate(() => window.getSelection().toString()), address, width + " px");
    await page.evaluate(() => window.getSelection().removeAllRanges());
  }
  const state = new URL(address).searchParams.get("state");
  const browser = await context.newPage();
  await browser.goto("http://127.0.0.1:28491/callback?error=access_denied&state=" + encodeURIComponent(state));
  await page.waitForFunction(() => !document.getElementById("btn-discord-oauth-login").disabled, null, { timeout: 20000 });
  assert.strictEqual(await page.textContent("#conn-discord-error"), "Discord authorization was cancelled.");
  await browser.close();
  await t.test("no page error", () => session.check(assert));
});
