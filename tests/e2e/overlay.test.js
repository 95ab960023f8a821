// The overlay card against the real application: a preview for a game shows the panel
// with the game, the buffer state and three clip buttons for four slots; the recording
// button sends the record configuration the main window pushes from the same saved
// settings; the close button hides the window and the hidden page stops asking.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor, sleep } = require("./fixture.js");

const chord = (code) => ({ alt: true, ctrl: false, shift: false, code });
const HOTKEYS = {
  clip_bindings: [30, 120, 90, 300].map((secs, i) => ({ chord: chord("F" + (i + 1)), duration_secs: secs })),
  toggle_recording: chord("F9"),
  toggle_overlay: { alt: false, ctrl: false, shift: true, code: "Backquote" },
};
const GAME = "<b>Apex</b> Legends";

test("the overlay card", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;

  // Saved settings of the main window (same origin): a record profile of its own.
  const main = await session.open("main");
  await main.evaluate(() => localStorage.setItem("replay_prefs_v3", JSON.stringify({
    recordProfile: { resolution: "P1080", framerate: "Fps30", bitrateMbps: 33, encoder: "AutoHardware" },
    outputDir: "/tmp/orvex-e2e-clips",
  })));
  await main.reload();
  const pushed = await waitFor(async () => (await app.invocations()).filter((e) => e.command === "update_profile_configs").pop(),
    10000, "the main page's profile push");
  await main.close();

  await app.invoke("update_hotkey_settings", { settings: HOTKEYS });
  await app.invoke("trigger_overlay_preview", { gameName: GAME });
  await waitFor(async () => (await app.windows()).some((w) => w.label === "overlay" && w.visible), 10000, "the overlay shown");

  const page = await session.open("overlay");
  await waitFor(async () => (await page.textContent("#ov-game-name")) === GAME, 5000, "the game named");
  assert.strictEqual(await page.textContent("#ov-headline"), "Ready to clip • " + GAME);
  assert.strictEqual(await page.textContent("#ov-mode-hint"), "to hide");
  assert.ok(await page.isVisible("#ov-close-btn"));
  assert.deepStrictEqual(await page.$$eval("#ov-clip-binds button span:first-child", (s) => s.map((x) => x.textContent)),
    ["Save last 30s", "Save last 2m", "Save last 90s"]);
  assert.deepStrictEqual(await page.$$eval("#ov-rec-keys kbd", (k) => k.map((x) => x.textContent)), ["ALT", "F9"]);
  assert.strictEqual(await page.$eval("#ov-discord-section", (el) => el.hidden), true, "no friends, no section");
  await page.setViewportSize({ width: 348, height: 456 });
  await session.screenshot(page, "overlay-card");

  await page.click("#ov-rec-btn");
  const start = await waitFor(async () => (await app.invocations()).find((e) => e.command === "start_direct_recording"),
    5000, "the recording start");
  assert.deepStrictEqual(start.args, { config: pushed.args.recordConfig });
  const before = (await app.invocations()).map((e) => e.command);
  assert.ok(before.indexOf("get_replay_status") < before.indexOf("start_direct_recording"));

  await page.click("#ov-close-btn");
  await waitFor(async () => (await app.windows()).some((w) => w.label === "overlay" && !w.visible), 5000, "the overlay hidden");
  await sleep(1200); // a poll already under way ends
  const polls = async () => (await app.invocations()).filter((e) => e.command === "get_overlay_state").length;
  const hiddenFrom = await polls();
  await sleep(3000);
  assert.strictEqual(await polls(), hiddenFrom, "no get_overlay_state while hidden");
  assert.strictEqual(await page.textContent("#ov-game-name"), GAME, "the drawing stays");
  session.check(assert);
});
