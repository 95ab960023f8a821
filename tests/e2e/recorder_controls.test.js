// The Recorder tab's controls as a user sees them, in headless Chromium against the real
// back end: stage text layers show their whole text (no box around them cuts it), a
// disabled control looks different from the same control enabled, and a slow engine start
// says "Starting..." and takes no second click until the engine answers.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { holdCalls, startSession, waitFor } = require("./fixture.js");
const { averageColour } = require("./page_checks.js");

const textSource = (id, config) => ({ id, type: "text_gdi", name: id, visible: true, locked: false, config,
  transform: { x: 5, y: 40, w: 40, h: 9 } });

// [label, text configuration]; each layer sits mid-stage at the default text layer's size.
const TEXT_CASES = [
  ["a large font", { text: "Large Tag", fontSize: 48 }],
  ["the widest background padding", { text: "Padded", fontSize: 18, bgPadding: 32, bgOpacity: 80 }],
  ["two lines", { text: "First line\nSecond line", fontSize: 24 }],
  ["the default size", { text: "REC • 60 FPS" }],
];

// The scene is made the page's own and saved as the page saves it, then the page reloads: the
// page saves its whole state again when its boot's capture sources come in, on a busy machine
// after this write, and a scene written to the storage alone was then lost before the reload.
async function openRecorder(session, scene) {
  const page = await session.open();
  await page.evaluate((sources) => { state.sceneSources = sceneLoadSources(sources); savePrefs(); }, scene);
  await page.reload();
  await page.waitForFunction(() => document.readyState === "complete");
  await page.click(".rail-btn[data-tab=recorder]");
  return page;
}

// The boxes that cut the text of the layer `id`: each element from the text element up to
// the stage whose overflow is not visible and whose box the text's glyphs leave.
function textCuts(page, id) {
  return page.evaluate((sourceId) => {
    const el = document.querySelector('.stage-overlay-item[data-source-id="' + sourceId + '"] .stage-overlay-text');
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getBoundingClientRect();
    const cuts = [];
    for (let box = el; box && box.id !== "obs-stage-overlays"; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const r = box.getBoundingClientRect();
      if (text.top < r.top - 0.5 || text.bottom > r.bottom + 0.5 || text.left < r.left - 0.5 || text.right > r.right + 0.5)
        cuts.push(box.className);
    }
    return { cuts, height: text.height };
  }, id);
}

test("stage text layers show their whole text", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const page = await openRecorder(session, TEXT_CASES.map(([label, config], i) => textSource("text" + i, config)));
  const results = [];
  for (let i = 0; i < TEXT_CASES.length; i++) {
    await page.evaluate((id) => {
      state.sceneSources.forEach((s) => { s.visible = s.id === id; });
      renderStageOverlays();
    }, "text" + i);
    const { cuts, height } = await textCuts(page, "text" + i);
    assert.ok(height > 0, TEXT_CASES[i][0] + ": the text is drawn");
    results.push([TEXT_CASES[i][0], cuts]);
    if (i === 0) await session.screenshot(page, "recorder-stage-text-whole");
  }
  assert.deepStrictEqual(results, TEXT_CASES.map(([label]) => [label, []]));
  session.check(assert);
});

test("a disabled control looks disabled", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const page = await openRecorder(session, []);
  const regionOf = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    return { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width), height: Math.ceil(box.height) };
  };
  const difference = (a, b) => a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0);

  // The Add Source dialog opens with its confirm button disabled until a tile is chosen.
  await page.click("#obs-add-source-btn");
  await page.waitForSelector("#add-source-modal:not([hidden])");
  assert.strictEqual(await page.$eval("#add-src-confirm", (b) => b.disabled), true);
  const region = await regionOf("#add-src-confirm");
  await page.mouse.move(region.x + 4, region.y + 4); // a hover does not make it look usable
  const disabledLook = await averageColour(page, region);
  await session.screenshot(page, "add-source-disabled");
  await page.click("#add-src-tiles .src-tile >> nth=0");
  await page.mouse.move(0, 0);
  assert.strictEqual(await page.$eval("#add-src-confirm", (b) => b.disabled), false);
  const enabledLook = await averageColour(page, region);
  const looks = [["Add Source", difference(disabledLook, enabledLook)]];
  await page.click("#add-src-cancel");

  // Other kinds of control, each seen enabled and disabled in place.
  const KINDS = [
    ["a glass button", "#obs-btn-record"],
    ["a solid glass button", "#obs-btn-buffer"],
  ];
  for (const [label, selector] of KINDS) {
    const box = await regionOf(selector);
    const enabled = await averageColour(page, box);
    await page.$eval(selector, (el) => { el.disabled = true; });
    const disabled = await averageColour(page, box);
    await page.$eval(selector, (el) => { el.disabled = false; });
    looks.push([label, difference(enabled, disabled)]);
  }
  // Channels summed: a dimmed control differs by far more than rendering noise.
  assert.deepStrictEqual(looks.filter(([, d]) => d < 30), [], "controls that look the same disabled: " + JSON.stringify(looks));
  session.check(assert);
});

test("a slow engine start says so and takes one click", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app, context } = session;
  const CASES = [
    // [label, start command, button clicked twice, labels that say "Starting...", stop command]
    ["the recording", "start_direct_recording", "#obs-btn-record", ["#obs-btn-record", "#top-rec-label"], "stop_direct_recording"],
    ["the replay buffer", "start_replay_buffer", "#obs-btn-buffer", ["#obs-btn-buffer", "#top-status-label"], "stop_replay_buffer"],
  ];
  const hold = await holdCalls(context, CASES.map(([, start]) => start));
  for (const [label, start, button, labels, stop] of CASES) {
    hold.hold();
    const page = await openRecorder(session, []);
    try {
      await waitFor(() => page.evaluate(() => document.querySelector("#obs-btn-buffer").textContent === "Start Replay Buffer"),
        10000, "the engine idle");
      const logged = (await app.invocations()).length;
      await page.click(button);
      await waitFor(() => hold.count(start) > 0, 10000, label + ": the start sent");
      const shown = await Promise.all(labels.map((s) => page.textContent(s)));
      assert.deepStrictEqual(shown, labels.map(() => "Starting..."), label + ": the labels while it starts");
      if (label === "the recording") await session.screenshot(page, "recorder-starting");
      // A user's second click lands on the button while the engine is still starting.
      const box = await page.locator(button).boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.click("#top-buffer-toggle", { force: true });
      await page.click("#top-rec-toggle", { force: true });
      assert.strictEqual(hold.count(start), 1, label + ": one start sent");
      hold.release();
      await waitFor(async () => (await app.invoke("get_replay_status")).running, 15000, label + ": the engine running");
      await waitFor(() => page.evaluate((ids) => ids.every((id) => document.querySelector(id).textContent !== "Starting..."), labels),
        10000, label + ": the labels back");
      const commands = (await app.invocations()).slice(logged).map((e) => e.command);
      assert.deepStrictEqual(commands.filter((c) => /^(start|stop)_/.test(c)), [start], label + ": no second toggle");
      assert.strictEqual(await page.$eval(button, (b) => b.disabled), false, label + ": the button usable again");
    } finally {
      hold.release();
      await page.close();
      await app.invoke(stop).catch(() => {});
    }
  }
  session.check(assert);
});
