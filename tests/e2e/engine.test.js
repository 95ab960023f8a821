// The engine controls against the real replay engine on the virtual desktop: arming
// from the top chip, the status texts, stopping, and the engine's own error without a GPU.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");
const { watchToasts } = require("./page_checks.js");

const desktop = (adapters) => ({
  monitors: [{ rect: { x: 0, y: 0, width: 1280, height: 720 }, primary: true, content: "changing" }],
  processes: [{ pid: 321, image: "C:\\Games\\Demo\\demo.exe" }],
  windows: [
    { title: "Demo <img src=x onerror=\"window.__pwned=1\">", pid: 321, rect: { x: 0, y: 0, width: 1280, height: 720 }, content: "changing" },
    { title: "Orvex", pid: "self", rect: { x: 100, y: 100, width: 1100, height: 720 } },
  ],
  foreground: "Orvex",
  adapters,
});

const chip = (page) => page.textContent("#top-status-label");

// Clicks `selector` and waits for a toast holding `text`, noted as it is added: a toast shows
// for 3 s, which looks from outside can miss while a busy machine draws no frame.
async function clickForToast(page, selector, text) {
  await watchToasts(page);
  await page.click(selector);
  await waitFor(() => page.evaluate((t) => window.__toastLog.some((shown) => shown.includes(t)), text), 120000,
    "the toast " + JSON.stringify(text));
}

test("engine controls with a GPU", async (t) => {
  const session = await startSession({ desktop: desktop([{ vendor: "nvidia" }]) });
  t.after(() => session.close());
  const page = await session.open();

  await t.test("the top chip arms the buffer and the status shows it", async () => {
    await clickForToast(page, "#top-buffer-toggle", "Replay buffer started");
    await waitFor(async () => /^Buffer • [1-9]\d*s$/.test(await chip(page)), 15000, "a buffered second");
    assert.ok(await page.evaluate(() => document.body.classList.contains("buffer-on")));
    assert.strictEqual(await page.textContent("#obs-btn-buffer"), "Stop Replay Buffer");
    await session.screenshot(page, "shell-armed");
  });

  await t.test("the audio preset with the engine armed updates it live", async () => {
    const from = (await session.app.invocations()).length;
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=audio]");
    // Watched from before the click: the toast shows for 3 s, which the wait for the live
    // update below can outlast on a busy machine.
    const toast = page.locator(".toast", { hasText: "Set audio to Game + Discord + Mic (Desktop excluded)" }).waitFor()
      .then(() => null, (e) => e);
    await page.click("#aud-preset");
    const update = await waitFor(async () => (await session.app.invocations()).slice(from)
      .find((e) => e.command === "update_replay_config" && e.outcome !== "pending"), 60000, "the live update");
    const audio = update.args.config.audio;
    assert.deepStrictEqual([audio.desktop_enabled, audio.mic_enabled, audio.discord_enabled, audio.game_enabled],
      [false, true, true, true]);
    const missed = await toast;
    if (missed) throw missed;
  });

  await t.test("a clip button saves a clip", async () => {
    const from = (await session.app.invocations()).length;
    await clickForToast(page, "#top-clip-slots button:nth-child(1)", "Saved 30s clip");
    const save = (await session.app.invocations()).slice(from).find((e) => e.command === "save_instant_replay");
    assert.deepStrictEqual([save.args, save.outcome], [{ durationSecs: 30 }, "ok"]);
  });

  await t.test("the chip again stops it", async () => {
    await clickForToast(page, "#top-buffer-toggle", "Replay buffer stopped");
    await waitFor(async () => (await chip(page)) === "Idle", 15000, "Idle");
    assert.ok(!(await page.evaluate(() => document.body.classList.contains("buffer-on"))));
  });

  await t.test("a recording shows its REC texts and stops", async () => {
    await clickForToast(page, "#top-rec-toggle", "Recording started (60 FPS)");
    await waitFor(async () => /^REC \d+:\d\d$/.test(await chip(page)), 15000, "the REC chip");
    assert.ok(await page.evaluate(() => document.body.classList.contains("rec-on")));
    assert.strictEqual(await page.textContent("#top-rec-label"), "Stop");
    assert.match(await page.textContent("#obs-stat-rec"), /^REC \d\d:\d\d:\d\d$/);
    assert.strictEqual(await page.textContent("#obs-btn-record"), "Stop Recording");
    await session.screenshot(page, "shell-recording");
    await clickForToast(page, "#top-rec-toggle", "Recording saved to Library");
    await waitFor(async () => (await chip(page)) === "Idle", 15000, "Idle");
  });

  await t.test("a window title with markup shows as text and runs nothing", async () => {
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=quality]");
    await waitFor(() => page.evaluate(() => state.sources.windows.length > 0), 10000, "the capture sources");
    await page.click("#set-mode-seg button[data-value=specific_window]");
    await waitFor(() => page.$$eval("#set-window option", (o) => o.length > 1), 10000, "the window list");
    const options = await page.$$eval("#set-window option", (o) => o.map((x) => [x.value, x.textContent]));
    assert.ok(options.some(([v]) => v === "Demo <img src=x onerror=\"window.__pwned=1\">"), JSON.stringify(options));
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
    const summary = await page.locator(".toast", { hasText: "Clip target: Window:" }).first().textContent();
    assert.strictEqual(summary, "Clip target: Window: demo.exe");
  });

  await t.test("no page error", () => session.check(assert));
});

test("engine controls without a GPU", async (t) => {
  const session = await startSession({ desktop: desktop([]) });
  t.after(() => session.close());
  const page = await session.open();
  const from = (await session.app.invocations()).length;
  await page.click("#top-buffer-toggle");
  const start = await waitFor(async () => (await session.app.invocations()).slice(from)
    .find((e) => e.command === "start_replay_buffer" && e.outcome !== "pending"), 15000, "the start's answer");
  assert.strictEqual(start.outcome, "error");
  await page.locator(".toast.err", { hasText: start.error }).waitFor();
  assert.strictEqual(await page.textContent(".toast.err"), start.error);
  await waitFor(async () => {
    const polled = (await session.app.invocations()).slice(from).some((e) => e.command === "get_replay_status" && e.called > start.answered && e.outcome === "ok");
    return polled && (await chip(page)) === "Idle";
  }, 10000, "a poll after the failure");
  session.check(assert);
});

// A game in front when the program starts: the overlay arms the buffer before the page has
// pushed its profiles. Changes the page then makes that touch only the buffer's length or
// folder keep what the buffer holds; a change of the target restarts it.
test("changes of the buffer's length and folder keep what a buffer armed at start holds", async (t) => {
  const game = {
    monitors: [{ rect: { x: 0, y: 0, width: 1280, height: 720 }, primary: true }],
    processes: [{ pid: 4242, image: "C:\\Games\\Counter-Strike 2\\game\\bin\\win64\\cs2.exe" }],
    windows: [{ title: "Counter-Strike 2", pid: 4242, rect: { x: 0, y: 0, width: 1280, height: 720 }, content: "changing" }],
    foreground: "Counter-Strike 2",
    adapters: [{ vendor: "nvidia" }],
  };
  const session = await startSession({ desktop: game });
  t.after(() => session.close());
  const { app } = session;
  const buffered = async () => (await app.invoke("get_replay_status")).buffered_duration_secs;
  await waitFor(async () => (await app.invoke("get_replay_status")).running, 60000, "the overlay to arm the buffer");
  const page = await session.open();
  // The buffer armed with the built-in profile takes the page's over once the page pushes it.
  await waitFor(() => app.output.includes("the running buffer took over the pages' clip profile"), 60000,
    "the buffer to take the page's profile");
  await page.click(".rail-btn[data-tab=settings]");
  await page.click(".settings-nav-btn[data-sec=hotkeys]");
  await page.waitForFunction(() => state.running, null, { timeout: 30000 });
  // Waits for the page's live update after `act`, then reads the buffer.
  const afterUpdate = async (act) => {
    const from = (await app.invocations()).length;
    await act();
    const update = await waitFor(async () => (await app.invocations()).slice(from)
      .find((e) => e.command === "update_replay_config" && e.outcome !== "pending"), 60000, "the live update");
    assert.strictEqual(update.outcome, "ok", JSON.stringify(update));
    return buffered();
  };
  const kept = [
    ["adding a slot", () => page.click("#hk-add")],
    ["changing a slot's length", () => page.selectOption("#hk-len-0", "60")],
    ["saving a clips folder", async () => {
      await page.click(".settings-nav-btn[data-sec=storage]");
      await page.fill("#set-output-dir", path.join(app.sandbox.root, "clips"));
      await page.click("#set-save-dir");
    }],
  ];
  for (const [name, act] of kept) {
    await waitFor(async () => (await buffered()) >= 4, 60000, "a few seconds buffered");
    const before = await buffered();
    const after = await afterUpdate(act);
    t.diagnostic(name + ": " + before.toFixed(1) + " s buffered before, " + after.toFixed(1) + " s after");
    assert.ok(after >= before, name + ": the buffer went from " + before + " s to " + after + " s");
  }
  await page.click(".settings-nav-btn[data-sec=quality]");
  const before = await buffered();
  const after = await afterUpdate(() => page.click("#set-mode-seg button[data-value=active_game]"));
  t.diagnostic("a new target: " + before.toFixed(1) + " s buffered before, " + after.toFixed(1) + " s after");
  assert.ok(after < before, "a new target restarts the buffer: " + before + " s, then " + after + " s");
  await t.test("no page error", () => session.check(assert));
});
