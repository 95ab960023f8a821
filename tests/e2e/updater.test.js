// The update splash of an ordinary start against the real application, offline (the
// update host is a closed local port): the texts of the last progress event, the full
// bar and the settled ring, then the hand-over to the main window after the splash's
// floor of 880 ms from the start of the check.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor, freePort } = require("./fixture.js");

// The commands the page sends, in order, each with the time the browser sent it.
function recordCalls(page) {
  const sent = [];
  page.on("websocket", (ws) => ws.on("framesent", ({ payload }) => {
    try {
      const message = JSON.parse(payload);
      if (message.name) sent.push({ name: message.name, at: Date.now() });
    } catch (e) { /* not a command */ }
  }));
  return sent;
}

test("an ordinary offline start", async (t) => {
  const closedPort = await freePort();
  const session = await startSession({ args: [], env: { ORVEX_UPDATE_HOST: "127.0.0.1:" + closedPort } });
  t.after(() => session.close());
  const { app } = session;

  const before = await app.windows();
  const shown = (label) => (before.find((w) => w.label === label) || {}).visible;
  assert.deepStrictEqual([shown("main"), shown("updater")], [false, true], "only the splash is shown at first");

  const page = await session.context.newPage();
  page.on("pageerror", (e) => session.errors.push("page error: " + e.message));
  const sent = recordCalls(page);
  await page.goto(app.pageUrl("updater"));

  await waitFor(async () => {
    const windows = await app.windows();
    const main = windows.find((w) => w.label === "main");
    return main && main.visible && !windows.some((w) => w.label === "updater");
  }, 15000, "main shown and the updater window gone");

  assert.strictEqual(await page.textContent("#up-status"), "Starting Orvex…");
  assert.strictEqual(await page.textContent("#up-detail"), "v0.2.1 • Offline mode");
  assert.strictEqual(await page.textContent("#up-ver-label"), "v0.2.1");
  const bar = await page.$eval("#up-progress-bar", (el) => ({
    indeterminate: el.classList.contains("indeterminate"), width: el.style.width,
  }));
  assert.deepStrictEqual(bar, { indeterminate: false, width: "100%" });
  assert.ok(await page.$eval("#up-logo-stage", (el) => el.classList.contains("ready")), "the ring turned green");
  await page.setViewportSize({ width: 340, height: 390 });
  await session.screenshot(page, "updater-offline");

  const names = sent.map((s) => s.name);
  assert.deepStrictEqual(names, ["updater_get_version", "updater_check_and_run", "updater_finish_and_show_main"]);
  const held = sent[2].at - sent[1].at;
  t.diagnostic("hand-over " + held + " ms after the check was sent");
  assert.ok(held >= 800, "the splash stays its floor after the check began (" + held + " ms)");

  const log = await app.invocations();
  const check = log.find((e) => e.command === "updater_check_and_run");
  const finish = log.find((e) => e.command === "updater_finish_and_show_main");
  assert.strictEqual(check.window, "updater");
  assert.deepStrictEqual(check.outcome, "ok");
  assert.ok(finish.called > check.answered, "the hand-over follows the check's answer");
  const offline = (await app.events()).filter((e) => e.event === "updater://progress").pop();
  assert.strictEqual(offline.payload.stage, "ready");
  session.check(assert);
});
