// Links, sign-ins and folders on a desktop: with a display the program hands each address
// or folder to the desktop's opener (a stand-in xdg-open first on PATH here, which writes
// its arguments down), and still records it; recording only (as the tests ask), it only
// records them. A failing opener is reported at once. The hosted project is a small local stand-in that
// has its Google sign-in on.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");

// The stand-in opener: one line per start ("<arguments>"), then the exit status in
// `status` (0 when there is none).
function makeOpener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-opener-"));
  const log = path.join(dir, "opened.txt");
  const status = path.join(dir, "status");
  fs.writeFileSync(path.join(dir, "xdg-open"),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\nexit "$(cat '${status}' 2>/dev/null || echo 0)"\n`, { mode: 0o755 });
  return {
    dir,
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
    fail: (code) => fs.writeFileSync(status, String(code)),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// A hosted project that answers only its settings, with Google and Discord sign-ins on.
async function fakeHosted() {
  const server = http.createServer((req, res) => {
    const settings = req.url.startsWith("/auth/v1/settings");
    res.writeHead(settings ? 200 : 404, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "*" });
    res.end(settings ? JSON.stringify({ external: { google: true, discord: true, email: true } }) : "{}");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: "http://127.0.0.1:" + server.address().port, close: () => server.close() };
}

const OUTSIDE = "https://example.com/clips?id=7&from=orvex";

// Each road a user takes to the desktop: its button pressed (or link followed), and the
// address or folder the program recorded for it.
async function takeEachRoad(session, page, expectOpened) {
  const { app } = session;
  const recorded = async () => (await app.control({ op: "observe" })).urls;
  const roads = [];
  const road = async (label, press, isIt) => {
    const before = (await recorded()).length;
    await page.evaluate(press);
    const url = await waitFor(async () => (await recorded()).slice(before).find(isIt), 15000, label + " recorded");
    roads.push([label, url]);
    if (expectOpened) await waitFor(() => expectOpened.opened().includes(url), 15000, label + " opened");
  };
  await road("Login with Discord", () => document.getElementById("btn-discord-oauth-login").click(),
    (u) => /\/signin-[^/]*\.html$/.test(u) && fs.readFileSync(u, "utf8").includes("discord.com"));
  await road("Continue with Google", async () => { switchTab("social"); document.getElementById("btn-auth-google").click(); },
    (u) => /\/signin-[^/]*\.html$/.test(u) && fs.readFileSync(u, "utf8").includes("provider=google"));
  await road("an outside link", () => openExternalLink("https://example.com/clips?id=7&from=orvex"), (u) => u === OUTSIDE);
  const starts = async () => (await app.control({ op: "observe" })).file_manager || [];
  const before = (await starts()).length;
  await page.evaluate(() => document.getElementById("btn-open-fonts-dir").click());
  const folder = (await waitFor(async () => (await starts()).slice(before)[0], 15000, "Open Folder recorded"))[0];
  roads.push(["Open Folder", folder]);
  if (expectOpened) await waitFor(() => expectOpened.opened().includes(folder), 15000, "Open Folder opened");
  return roads;
}

test("with a display each address and folder goes to the desktop's opener", async () => {
  const opener = makeOpener();
  const hosted = await fakeHosted();
  const session = await startSession({ env: { DISPLAY: ":77", ORVEX_SHELL_XDG_OPEN: "",
    PATH: opener.dir + ":/usr/local/bin:/usr/bin:/bin", SUPABASE_URL: hosted.origin } });
  try {
    const page = await session.open("main");
    const roads = await takeEachRoad(session, page, opener);
    assert.deepStrictEqual(opener.opened(), roads.map(([, url]) => url), "one start for each, with its address");
    assert.ok(roads[3][1].endsWith("fonts") || fs.statSync(roads[3][1]).isDirectory(), roads[3][1]);
    await session.screenshot(page, "opener-display");
  } finally {
    await session.close();
    hosted.close();
    opener.remove();
  }
});

test("an opener that fails is reported at once", async () => {
  const opener = makeOpener();
  opener.fail(3);
  const session = await startSession({ env: { DISPLAY: ":77", ORVEX_SHELL_XDG_OPEN: "",
    PATH: opener.dir + ":/usr/local/bin:/usr/bin:/bin" } });
  try {
    const page = await session.open("main");
    await page.evaluate(() => { switchTab("connections"); document.getElementById("btn-discord-oauth-login").click(); });
    // The failure is said at once, with the address to open by hand, while the login waits for it.
    const line = await waitFor(async () => {
      const text = await page.textContent("#conn-discord-error");
      return text && text.includes("open this address") ? text : null;
    }, 20000, "the failure with the address");
    assert.match(line, /^No browser could be opened \(Failed to open browser URL \(ShellExecuteW code 31\)\)\. To sign in, open this address in a browser: https:\/\/discord\.com\/oauth2\/authorize\?/);
    const said = await page.evaluate(() => Array.from(document.querySelectorAll("#toast-area .toast"), (t) => t.textContent));
    assert.ok(said.some((t) => t.startsWith("No browser could be opened")), JSON.stringify(said));
    assert.strictEqual(opener.opened().length, 1);
    await session.screenshot(page, "opener-failed");
  } finally {
    await session.close();
    opener.remove();
  }
});

test("recording only, nothing is started and each address is recorded", async () => {
  const opener = makeOpener();
  const hosted = await fakeHosted();
  const session = await startSession({ env: { PATH: opener.dir + ":/usr/local/bin:/usr/bin:/bin", SUPABASE_URL: hosted.origin } });
  try {
    const page = await session.open("main");
    const roads = await takeEachRoad(session, page, null);
    assert.deepStrictEqual(roads.map(([label]) => label), ["Login with Discord", "Continue with Google", "an outside link", "Open Folder"]);
    assert.ok((await session.app.control({ op: "observe" })).urls.includes(OUTSIDE));
    assert.deepStrictEqual(opener.opened(), [], "no opener was started");
  } finally {
    await session.close();
    hosted.close();
    opener.remove();
  }
});
