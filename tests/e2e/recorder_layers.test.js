// The Recorder tab's dialogs and layers against the real back end on a virtual desktop:
// a stored target that is absent now (a program not running, a window closed, a device
// unplugged) kept through the properties dialog's OK, Escape on both source dialogs, a
// browser layer of a page with a transparent background showing what lies beneath it, and
// browser layers held back when the page is loaded again after its end (the desktop host's
// `ended`), until each is turned back on or removed.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");
const { averageColour } = require("./page_checks.js");

// A still monitor: the Recorder tab previews it, and a changing one would keep the program
// and the browser drawing new pictures the whole time (on two cores, more than half this
// file's CPU time); no check here needs a moving picture, and the layer's check compares two
// screenshots of what lies beneath it.
const DESKTOP = {
  monitors: [{ rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true, content: "still" }],
  processes: [{ pid: 501, image: "C:\\Apps\\cs2.exe" }],
  windows: [{ title: "Counter-Strike 2", pid: 501, rect: { x: 40, y: 40, width: 1280, height: 720 } }],
  adapters: [{ vendor: "nvidia" }],
  audio_endpoints: [
    { id: "spk", name: "Speakers", flow: "render", default: true },
    { id: "mic", name: "Mic", flow: "capture", default: true },
  ],
};

const source = (id, type, config) => ({ id, type, name: id, visible: true, locked: false, config,
  transform: { x: 0, y: 0, w: 40, h: 40 } });

test("the recorder's dialogs and layers", async (t) => {
  const session = await startSession({ desktop: DESKTOP });
  t.after(() => session.close());
  const page = await session.open();
  await page.click(".rail-btn[data-tab=recorder]");
  await page.evaluate(() => Promise.all([loadCaptureSources(), loadAudioSources()]));

  await t.test("OK keeps a stored target that is not listed now, offered as not running or disconnected", async () => {
    const cases = [
      { what: "a program that isn't running", type: "app_audio", select: "#props-audio-app",
        config: { appProcess: "Spotify.exe", appDisplayName: "Spotify", volume: 40, muted: true },
        shown: "spotify.exe (Not Running)" },
      { what: "a closed window", type: "window_capture", select: "#props-window",
        config: { windowTitle: "Closed Long Ago", windowLabel: "Gone.exe - Closed Long Ago" },
        shown: "gone.exe - closed long ago (Not Running)" },
      { what: "a closed game window", type: "game_capture", select: "#props-game-win",
        config: { gameTitle: "Old Game", gameLabel: "Old.exe - Old Game" }, shown: "old.exe - old game (Not Running)" },
      { what: "an unplugged microphone", type: "audio_input", select: "#props-audio-in",
        config: { deviceId: "usb-mic", deviceName: "USB Mic", volume: 80, muted: false }, shown: "USB Mic (Disconnected)" },
      { what: "an unplugged output", type: "desktop_audio", select: "#props-audio-out",
        config: { deviceId: "hdmi", deviceName: "HDMI Out", volume: 100, muted: false }, shown: "HDMI Out (Disconnected)" },
    ];
    await page.evaluate((list) => {
      state.sceneSources = list;
      finishSceneChange();
    }, cases.map((c) => source(c.type, c.type, c.config)));
    for (const c of cases) {
      await page.evaluate((type) => openSourcePropsModal(type, type), c.type);
      await page.waitForSelector("#source-props-modal:not([hidden])");
      const chosen = await page.$eval(c.select, (s) => s.options[s.selectedIndex].textContent);
      assert.strictEqual(chosen, c.shown, c.what);
      await page.click("#src-props-ok");
      await page.waitForSelector("#source-props-modal", { state: "hidden" });
      const stored = await page.evaluate((id) => findSceneSource(id).config, c.type);
      assert.deepStrictEqual(stored, c.config, c.what);
    }
    // A listed choice still replaces the kept one.
    await page.evaluate(() => openSourcePropsModal("app_audio", "app_audio"));
    await page.selectOption("#props-audio-app", "cs2.exe");
    await page.click("#src-props-ok");
    const config = await page.evaluate(() => findSceneSource("app_audio").config);
    assert.strictEqual(config.appProcess, "cs2.exe");
  });

  await t.test("Escape closes the add and properties dialogs; an open colour picker closes first", async () => {
    const cases = [
      { what: "the add dialog", open: () => page.evaluate(() => openAddSourceModal("all")), dialog: "#add-source-modal" },
      { what: "the properties dialog", dialog: "#source-props-modal",
        open: () => page.evaluate(() => openSourcePropsModal("app_audio", "app_audio")) },
      { what: "the properties dialog with its colour picker open", dialog: "#source-props-modal",
        open: async () => {
          await page.evaluate(() => openSourcePropsModal("text_gdi"));
          await page.click("#props-text-color-btn");
          await page.waitForSelector("#glass-color-popover:not([hidden])");
          await page.keyboard.press("Escape");
          assert.ok(await page.isHidden("#glass-color-popover"));
          assert.ok(await page.isVisible("#source-props-modal"), "the first Escape closes only the picker");
        } },
    ];
    for (const c of cases) {
      await c.open();
      await page.waitForSelector(c.dialog + ":not([hidden])");
      if (c.what === "the add dialog") await session.screenshot(page, "recorder-add-source-before-escape");
      await page.keyboard.press("Escape");
      await page.waitForSelector(c.dialog, { state: "hidden", timeout: 5000 });
    }
    await session.screenshot(page, "recorder-after-escape");
  });

  await t.test("a browser layer of a transparent page shows what lies beneath it", async () => {
    // A page that sets no background and no colour scheme: only its small text is painted.
    const url = "data:text/html,<p style='margin:4px;color:red;font:10px sans-serif'>overlay</p>";
    const layer = Object.assign(source("web", "browser_source", { url, opacity: 100 }),
      { transform: { x: 10, y: 20, w: 50, h: 50 } });
    await page.evaluate((l) => {
      closeAddSourceModal();
      closeSourcePropsModal();
      state.sceneSources = [l];
      state.selectedSourceId = null;
      finishSceneChange();
    }, layer);
    const frame = await waitFor(async () => {
      const handle = await page.$(".stage-browser-iframe");
      const f = handle && await handle.contentFrame();
      return f && (await f.evaluate(() => document.readyState === "complete").catch(() => false)) ? handle : null;
    }, 10000, "the layer's page");
    const box = await frame.boundingBox();
    const clip = { x: box.x + box.width / 4, y: box.y + box.height / 2, width: box.width / 2, height: box.height / 4 };
    await session.screenshot(page, "recorder-browser-layer-transparent");
    const shown = await averageColour(page, clip);
    await page.evaluate(() => { state.sceneSources[0].visible = false; renderStageOverlays(); });
    const beneath = await averageColour(page, clip);
    for (let c = 0; c < 3; c++)
      assert.ok(Math.abs(shown[c] - beneath[c]) <= 24, `the layer shows ${shown} over ${beneath}`);
  });

  await t.test("a page loaded after its end holds its browser layers back until each is turned on or removed", async () => {
    const url = "data:text/html,<p>overlay</p>";
    await page.evaluate((layers) => {
      state.sceneSources = layers;
      state.selectedSourceId = null;
      finishSceneChange();
    }, [source("one", "browser_source", { url }), source("two", "browser_source", { url }),
      source("unset", "browser_source", { url: "" })]);
    const address = new URL(page.url());
    const ended = new URL(address);
    ended.searchParams.set("ended", "unanswering");
    const seen = () => page.evaluate(() => ({
      held: state.sceneSources.map((s) => s.heldBack || null),
      listed: Array.from(document.querySelectorAll("#obs-held-notice .obs-held-row"), (row) => row.dataset.sourceId),
      line: document.querySelector("#obs-held-notice .obs-held-line")?.textContent || "",
      frames: document.querySelectorAll(".stage-browser-iframe").length,
      search: location.search,
    }));
    const line = "The window stopped responding and was reloaded. A web page in a browser source may have caused it, " +
      "so browser sources stay off until you turn them back on.";
    const cases = [
      { what: "loaded with `ended`", act: () => page.goto(ended.href),
        want: { held: ["unanswering", "unanswering", null], listed: ["two", "one"], line, frames: 0 } },
      { what: "loaded again without it", act: () => page.reload(),
        want: { held: ["unanswering", "unanswering", null], listed: ["two", "one"], line, frames: 0 } },
      { what: "one turned back on", act: () => page.click('#obs-held-notice [data-source-id="one"] [data-held-action="on"]'),
        want: { held: [null, "unanswering", null], listed: ["two"], line, frames: 1 } },
      { what: "the other removed", act: async () => {
        await page.click('#obs-held-notice [data-source-id="two"] [data-held-action="remove"]');
        await page.click("#del-confirm-btn");
      }, want: { held: [null, null], listed: [], line: "", frames: 1 } },
    ];
    for (const c of cases) {
      await c.act();
      await page.waitForFunction(() => typeof state === "object" && document.readyState === "complete");
      await page.click(".rail-btn[data-tab=recorder]");
      assert.deepStrictEqual(await seen(), { ...c.want, search: address.search }, c.what);
      if (c.what === "loaded with `ended`") await session.screenshot(page, "recorder-browser-layers-held");
    }
    assert.ok(await page.isHidden("#obs-held-notice"), "the notice goes with the last held layer");
  });

  await t.test("no page error", () => session.check(assert));
});
