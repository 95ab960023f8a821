// The Recorder tab's source dialogs and preview stage as a user works them, against the
// real back end on a virtual desktop with no game in front: what each dialog stores, the
// text style rules, outside names shown literally, the stage's gestures at a fixed
// viewport, and a browser layer showing a page of another local port (its height, the
// messages it may post, the bridge out of its reach).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor, sleep } = require("./fixture.js");
const { watchToasts } = require("./page_checks.js");

const PWN = '<img src=x onerror="window.__pwned=1">';
// A real picture for the image layer, which the stage loads from the disk.
const LOGO = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "orvex-logo-")), "logo.png");
fs.writeFileSync(LOGO, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64"));
const DESKTOP = {
  monitors: [
    { rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true, content: "changing" },
    { rect: { x: 1920, y: 0, width: 1280, height: 720 }, content: "changing" },
  ],
  processes: [{ pid: 501, image: "C:\\Apps\\Spotify.exe" }, { pid: 502, image: "C:\\Apps\\<b>Tag<b>.exe" }],
  windows: [
    { title: "Spotify Premium", pid: 501, rect: { x: 40, y: 40, width: 900, height: 600 } },
    { title: PWN, pid: 502, rect: { x: 60, y: 60, width: 800, height: 500 } },
  ],
  adapters: [{ vendor: "nvidia" }],
  audio_endpoints: [
    { id: "spk", name: "Speakers <b>bold</b>", flow: "render", default: true },
    { id: "mic", name: "Mic <i>one</i>", flow: "capture", default: true },
  ],
};

const sceneOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(state.sceneSources)));
const topSource = async (page) => (await sceneOf(page)).pop();
// Every toast since the page was opened (watchToasts), however soon each went.
const toasts = (page) => page.evaluate(() => window.__toastLog.slice());
const hasFunction = (page, name) => page.evaluate((n) => typeof window[n] === "function", name);

// The add dialog as a user goes through it: the tile, "Add Source", then the properties
// dialog's fields (`fill`) and OK. Answers the name the dialog offered.
async function addThroughDialogs(page, type, fill) {
  await page.evaluate(() => openAddSourceModal("all"));
  await page.click(`.src-tile[data-type=${type}]`);
  await page.click("#add-src-confirm");
  await page.waitForSelector("#source-props-modal:not([hidden])");
  const offered = await page.inputValue("#props-src-name");
  if (fill) await fill();
  await page.click("#src-props-ok");
  await page.waitForSelector("#source-props-modal", { state: "hidden" });
  return offered;
}

async function editThroughDialog(page, id, fill) {
  await page.evaluate((sid) => openSourcePropsModal(findSceneSource(sid).type, sid), id);
  await page.waitForSelector("#source-props-modal:not([hidden])");
  if (fill) await fill();
  await page.click("#src-props-ok");
  await page.waitForSelector("#source-props-modal", { state: "hidden" });
  return (await sceneOf(page)).find((s) => s.id === id);
}

// A scene of a full-frame display layer and one text layer on top, the text selected.
async function stageScene(page, text = {}) {
  await page.evaluate((t) => {
    state.sceneSources = [
      { id: "disp", type: "display_capture", name: "Screen", visible: true, locked: false,
        config: { monitorIndex: 0 }, transform: { x: 0, y: 0, w: 100, h: 100 } },
      Object.assign({ id: "txt", type: "text_gdi", name: "Tag", visible: true, locked: false,
        config: { text: "LIVE" }, transform: { x: 20, y: 20, w: 26, h: 9 } }, t),
    ];
    state.selectedSourceId = "txt";
    sceneUndoStack.length = 0;
    applyStageTransforms();
  }, text);
}

const rectOf = async (page, id) => (await sceneOf(page)).find((s) => s.id === id).transform;
const frameBox = (page) => page.locator("#obs-viewport-frame").boundingBox();

// A pointer gesture from the point (x, y) by (dx, dy) pixels, in steps.
async function drag(page, x, y, dx, dy) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) await page.mouse.move(x + (dx * i) / 5, y + (dy * i) / 5);
  await page.mouse.up();
}

test("recorder dialogs and stage", async (t) => {
  // The dialogs' glass and the text layers' backdrops are read as the page styles them.
  const session = await startSession({ desktop: DESKTOP, glass: true });
  t.after(() => session.close());
  const page = await session.open();
  await watchToasts(page);
  await page.click(".rail-btn[data-tab=recorder]");
  await page.evaluate(() => loadCaptureSources());

  await t.test("the add dialog filters its tiles by category and hands over to the properties", async () => {
    const shown = (cat) => page.evaluate((c) => {
      openAddSourceModal(c);
      return Array.from(document.querySelectorAll(".src-tile")).filter((x) => !x.hidden).map((x) => x.dataset.type);
    }, cat);
    assert.strictEqual((await shown("all")).length, 10);
    assert.deepStrictEqual(await shown("audio"), ["audio_input", "desktop_audio", "app_audio"]);
    assert.deepStrictEqual(await shown("graphics"), ["browser_source", "image_overlay", "text_gdi"]);
    assert.strictEqual((await shown(42)).length, 10, "a category that is not text counts as all");
    assert.ok(await page.isDisabled("#add-src-confirm"));
    // Over this tab, which changes several times a second, the dialog's scrim blurs nothing;
    // over a still tab it keeps its blur.
    const scrimBlur = () => page.evaluate(() => getComputedStyle(document.getElementById("add-source-modal")).backdropFilter);
    assert.strictEqual(await scrimBlur(), "none");
    await page.click("#add-src-cancel");
    assert.ok(await page.isHidden("#add-source-modal"));
    await page.evaluate(() => switchTab("library"));
    assert.strictEqual(await scrimBlur(), "blur(6px)");
    await page.evaluate(() => switchTab("recorder"));
  });

  await t.test("dialogs store what the user meant", async () => {
    const cases = [
      { what: "a bare host gets https://", type: "browser_source",
        fill: async () => { await page.fill("#props-browser-url", "  overlay.example.com/alerts "); await page.fill("#props-browser-opacity", "0"); },
        want: (s) => assert.deepStrictEqual([s.config.url, s.config.opacity], ["https://overlay.example.com/alerts", 100]) },
      { what: "a data: address stays as typed", type: "browser_source",
        fill: async () => { await page.fill("#props-browser-url", "data:text/html,<p>hi</p>"); await page.fill("#props-browser-opacity", "5"); },
        want: (s) => assert.deepStrictEqual([s.config.url, s.config.opacity], ["data:text/html,<p>hi</p>", 10]) },
      { what: "an upper-case scheme is kept", type: "browser_source",
        fill: () => page.fill("#props-browser-url", "HTTP://Example.com"),
        want: (s) => assert.strictEqual(s.config.url, "HTTP://Example.com") },
      { what: "a second display layer is offered its number", type: "display_capture", offered: "Display Capture 2",
        fill: () => page.selectOption("#props-monitor", "1"),
        want: (s) => assert.deepStrictEqual(s.config, { monitorMode: "index", monitorIndex: 1 }) },
      { what: "a program source is named after its program", type: "app_audio",
        fill: () => page.selectOption("#props-audio-app", "Spotify.exe"),
        want: (s) => {
          assert.strictEqual(s.name, "Spotify Audio");
          assert.deepStrictEqual(s.config, { appProcess: "Spotify.exe", appDisplayName: "Spotify", volume: 100, muted: false });
        } },
      { what: "a typed name wins over the program's", type: "app_audio",
        fill: async () => { await page.fill("#props-src-name", "Music"); await page.selectOption("#props-audio-app", "Spotify.exe"); },
        want: (s) => assert.strictEqual(s.name, "Music") },
      { what: "an image defaults to the top right corner", type: "image_overlay",
        fill: () => page.fill("#props-img-path", "  " + LOGO + " "),
        want: (s) => {
          assert.deepStrictEqual(s.config, { imagePath: LOGO, position: "top-right" });
          assert.deepStrictEqual(s.transform, { x: 77, y: 4, w: 20, h: 18 });
        } },
    ];
    for (const c of cases) {
      const before = (await sceneOf(page)).length;
      const offered = await addThroughDialogs(page, c.type, c.fill);
      if (c.offered) assert.strictEqual(offered, c.offered, c.what);
      const scene = await sceneOf(page);
      assert.strictEqual(scene.length, before + 1, c.what);
      const added = scene[scene.length - 1];
      assert.strictEqual(await page.evaluate(() => state.selectedSourceId), added.id, c.what);
      assert.strictEqual(added.locked, false);
      c.want(added);
    }
    assert.ok((await toasts(page)).includes("Added Display Capture 2"));
  });

  await t.test("an audio edit keeps volume and mute; one undo step", async () => {
    const id = await page.evaluate(() => {
      const s = state.sceneSources.find((x) => x.type === "desktop_audio");
      Object.assign(s.config, { volume: 35, muted: true });
      sceneUndoStack.length = 0;
      return s.id;
    });
    const edited = await editThroughDialog(page, id, () => page.selectOption("#props-audio-out", "spk"));
    assert.deepStrictEqual(edited.config, { deviceId: "spk", deviceName: "Speakers <b>bold</b>", volume: 35, muted: true });
    assert.deepStrictEqual(await page.evaluate(() => sceneUndoStack.map((s) => s.label)), ["Edit " + edited.name]);
  });

  await t.test("a new corner moves a text layer to its default rectangle; the same corner keeps it", async (st) => {
    if (!(await hasFunction(page, "applyTextOverlayStyles"))) return st.skip("the preview's text styling is not on the page yet");
    await addThroughDialogs(page, "text_gdi", () => page.fill("#props-text-content", "  GG  "));
    const text = await topSource(page);
    assert.strictEqual(text.config.text, "GG");
    assert.deepStrictEqual(text.transform, { x: 3, y: 80, w: 26, h: 9 });
    await page.evaluate((id) => { findSceneSource(id).transform = { x: 40, y: 50, w: 26, h: 9 }; }, text.id);
    let edited = await editThroughDialog(page, text.id, () => page.click(".props-toggle[data-flag=italic]"));
    assert.deepStrictEqual(edited.transform, { x: 40, y: 50, w: 26, h: 9 }, "the same corner keeps the moved rectangle");
    assert.strictEqual(edited.config.italic, true);
    edited = await editThroughDialog(page, text.id, () => page.selectOption("#props-overlay-pos", "top-right"));
    assert.deepStrictEqual(edited.transform, { x: 71, y: 4, w: 26, h: 9 });
  });

  await t.test("the text style rules, through the dialog's sample", async (st) => {
    if (!(await hasFunction(page, "applyTextOverlayStyles"))) return st.skip("the preview's text styling is not on the page yet");
    await page.evaluate(() => openSourcePropsModal("text_gdi", null));
    await page.waitForSelector("#source-props-modal:not([hidden])");
    const rows = await page.evaluate(() => {
      const set = (id, v) => {
        const el = document.getElementById(id);
        el.value = String(v);
        el.dispatchEvent(new Event("input"));
      };
      const sample = document.getElementById("props-text-preview-el");
      const read = () => {
        const cs = getComputedStyle(sample);
        return { border: cs.borderTopStyle === "none" ? "none" : cs.borderTopWidth + " " + cs.borderTopStyle,
          blur: cs.backdropFilter, padding: cs.padding, shown: document.getElementById("props-text-bg-opacity-val").textContent };
      };
      return [0, 18, 20, 96, 98].map((opacity) => {
        set("props-text-bg-opacity", opacity);
        set("props-text-padding", 10);
        return [opacity, read()];
      });
    });
    const want = [
      [0, { border: "none", blur: "none", padding: "7px 14px", shown: "Transparent (0%)" }],
      [18, { border: "none", blur: "blur(10px)", padding: "7px 14px", shown: "18%" }],
      [20, { border: "1px solid", blur: "blur(10px)", padding: "7px 14px", shown: "20%" }],
      [96, { border: "1px solid", blur: "blur(10px)", padding: "7px 14px", shown: "96%" }],
      [98, { border: "1px solid", blur: "none", padding: "7px 14px", shown: "98%" }],
    ];
    assert.deepStrictEqual(rows, want);
    // A background colour chosen while the background is transparent makes it visible at 72%.
    await page.evaluate(() => {
      const el = document.getElementById("props-text-bg-opacity");
      el.value = "0";
      el.dispatchEvent(new Event("input"));
    });
    await page.click("#props-text-bg-color-btn + .props-swatches .props-swatch[data-color='#1e3a8a']");
    assert.strictEqual(await page.inputValue("#props-text-bg-opacity"), "72");
    assert.strictEqual(await page.textContent("#props-text-bg-color-btn .props-color-text"), "#1E3A8A");
    await session.screenshot(page, "recorder-text-properties");
    await page.click("#src-props-cancel");
  });

  await t.test("window titles, process and device names with markup show literally", async () => {
    const options = async (type, select) => {
      await page.evaluate((ty) => openSourcePropsModal(ty, null), type);
      await page.waitForSelector("#source-props-modal:not([hidden])");
      const texts = await page.$$eval(`#${select} option`, (all) => all.map((o) => o.textContent));
      const elements = await page.$$eval(`#${select} *:not(option)`, (all) => all.length);
      await page.click("#src-props-close");
      assert.strictEqual(elements, 0, "no element was made from a name");
      return texts;
    };
    assert.deepStrictEqual(await options("window_capture", "props-window"), ["spotify.exe", "<b>tag<b>.exe"]);
    assert.deepStrictEqual(await options("game_capture", "props-game-win"),
      ["Auto-detect foreground game", "spotify.exe", "<b>tag<b>.exe"]);
    assert.deepStrictEqual(await options("desktop_audio", "props-audio-out"),
      ["Default Speakers / Headphones", "Speakers <b>bold</b> [Default]"]);
    assert.deepStrictEqual(await options("audio_input", "props-audio-in"), ["Default Microphone", "Mic <i>one</i> [Default]"]);
    assert.deepStrictEqual(await options("display_capture", "props-monitor"),
      await page.evaluate(() => state.sources.monitors.map((m, i) => "Display " + (i + 1) + ": " + m.name + " (" +
        m.width + "×" + m.height + " @ " + m.refresh_hz + "Hz)" + (m.is_primary ? " [Primary]" : ""))));
    // The window's value is its title as listed; choosing it stores the title and the label.
    const id = (await addThroughDialogs(page, "window_capture", () => page.selectOption("#props-window", PWN)), (await topSource(page)).id);
    const stored = (await sceneOf(page)).find((s) => s.id === id);
    assert.deepStrictEqual(stored.config, { windowTitle: PWN, windowLabel: "<b>tag<b>.exe" });
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test("screenshots of both dialogs", async () => {
    await page.evaluate(() => openAddSourceModal("all"));
    await page.click(".src-tile[data-type=browser_source]");
    await session.screenshot(page, "recorder-add-source");
    await page.click("#add-src-confirm");
    await page.waitForSelector("#source-props-modal:not([hidden])");
    await page.fill("#props-browser-url", "http://127.0.0.1:9/overlay");
    // The stage's transform box (stacked above every layer) stays below the dialog.
    const onTop = await page.evaluate(() => {
      applyStageTransforms(); // as the stage's redraw places it
      const box = document.getElementById("obs-transform-box");
      const r = box.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + 4, r.top + 4);
      return !box.hidden && !!hit && !!hit.closest("#source-props-modal");
    });
    assert.ok(onTop, "the dialog covers the stage's box");
    await session.screenshot(page, "recorder-source-properties");
    await page.click("#src-props-cancel");
    assert.ok(await page.isHidden("#source-props-modal"));
  });

  await t.test("stage: moving snaps to the edges and stays within its limits", async () => {
    await stageScene(page);
    const f = await frameBox(page);
    assert.ok(f.width > 300, "the frame has its size at this viewport");
    const px = (pct) => (pct / 100) * f.width;
    const at = (t) => [f.x + ((t.x + t.w / 2) / 100) * f.width, f.y + ((t.y + t.h / 2) / 100) * f.height];
    // 20 % left, less 1 %: within the snap of the left edge.
    let [x, y] = at(await rectOf(page, "txt"));
    await drag(page, x, y, -px(19), 0);
    let r = await rectOf(page, "txt");
    assert.strictEqual(r.x, 0);
    assert.ok(Math.abs(r.y - 20) < 0.2, "y stays while moving sideways: " + r.y);
    // To the right edge, 1 % short of it.
    [x, y] = at(r);
    await drag(page, x, y, px(100 - 26 - 1), 0);
    r = await rectOf(page, "txt");
    assert.strictEqual(r.x + r.w, 100);
    // Out past the right and the bottom: x and y are held at 95.
    [x, y] = at(r);
    await drag(page, x, y, px(30), 0.8 * f.height);
    r = await rectOf(page, "txt");
    assert.deepStrictEqual([r.x, r.y], [95, 95]);
    assert.deepStrictEqual(await page.evaluate(() => sceneUndoStack.map((s) => s.label)), ["Move Tag", "Move Tag", "Move Tag"]);
    await page.keyboard.press("Control+z");
    r = await rectOf(page, "txt");
    assert.strictEqual(r.x + r.w, 100, "undo brings back the rectangle before the last move");
  });

  await t.test("stage: a left-edge resize keeps the right edge and snaps to the frame", async () => {
    await stageScene(page, { transform: { x: 40, y: 30, w: 20, h: 10 } });
    const f = await frameBox(page);
    const handle = await page.locator("#obs-transform-box [data-dir=ml]").boundingBox();
    const hx = handle.x + handle.width / 2, hy = handle.y + handle.height / 2;
    await drag(page, hx, hy, -(10 / 100) * f.width, 0);
    let r = await rectOf(page, "txt");
    assert.ok(Math.abs(r.x - 30) < 0.3 && Math.abs(r.x + r.w - 60) < 1e-9, JSON.stringify(r));
    const h2 = await page.locator("#obs-transform-box [data-dir=ml]").boundingBox();
    await drag(page, h2.x + h2.width / 2, h2.y + h2.height / 2, -(29 / 100) * f.width, 0);
    r = await rectOf(page, "txt");
    assert.strictEqual(r.x, 0);
    assert.ok(Math.abs(r.w - 60) < 1e-9, JSON.stringify(r));
    assert.strictEqual(await page.evaluate(() => sceneUndoStack[sceneUndoStack.length - 1].label), "Resize Tag");
    // Dragged past its width, the left edge stops 8 % before the right one.
    const h3 = await page.locator("#obs-transform-box [data-dir=ml]").boundingBox();
    await drag(page, h3.x + h3.width / 2, h3.y + h3.height / 2, f.width, 0);
    r = await rectOf(page, "txt");
    assert.ok(Math.abs(r.w - 8) < 1e-9 && Math.abs(r.x - 52) < 1e-9, JSON.stringify(r));
  });

  await t.test("stage: a press without movement saves but records no undo; a click selects the top layer", async () => {
    await stageScene(page);
    await page.evaluate(() => { state.selectedSourceId = "disp"; applyStageTransforms(); });
    await page.evaluate(() => localStorage.removeItem("replay_prefs_v3"));
    const f = await frameBox(page);
    // The text layer's middle, inside the selected full-frame layer.
    const x = f.x + 0.33 * f.width, y = f.y + 0.245 * f.height;
    await page.mouse.click(x, y);
    assert.strictEqual(await page.evaluate(() => state.selectedSourceId), "txt");
    assert.deepStrictEqual(await page.evaluate(() => sceneUndoStack.length), 0);
    assert.ok(await page.evaluate(() => localStorage.getItem("replay_prefs_v3") !== null), "saved on release");
    assert.deepStrictEqual(await rectOf(page, "txt"), { x: 20, y: 20, w: 26, h: 9 });
  });

  await t.test("stage: a locked layer refuses moving and fitting with toasts; a double-click fits", async () => {
    await stageScene(page, { locked: true, transform: { x: 30, y: 30, w: 10, h: 10 } });
    assert.ok(await page.evaluate(() => document.getElementById("obs-transform-box").classList.contains("locked")));
    const box = await page.locator("#obs-transform-box").boundingBox();
    await drag(page, box.x + box.width / 2, box.y + box.height / 2, 80, 40);
    assert.deepStrictEqual(await rectOf(page, "txt"), { x: 30, y: 30, w: 10, h: 10 });
    await page.dblclick("#obs-transform-box");
    const said = await toasts(page);
    assert.ok(said.includes("Source is locked — unlock it in the Sources dock to move or resize"), said.join(" | "));
    assert.ok(said.includes("Unlock source to reset transform"), said.join(" | "));
    await page.evaluate(() => { findSceneSource("txt").locked = false; applyStageTransforms(); });
    await page.dblclick("#obs-transform-box");
    assert.deepStrictEqual(await rectOf(page, "txt"), { x: 3, y: 80, w: 26, h: 9 });
    assert.ok((await toasts(page)).includes("Reset Tag fit to canvas"));
    assert.strictEqual(await page.evaluate(() => sceneUndoStack[sceneUndoStack.length - 1].label), "Fit Tag");
    await session.screenshot(page, "recorder-transform-box");
  });

  await t.test("stage: a browser layer in interaction mode gets the pointer through the box", async () => {
    const boxTakes = (interactive) => page.evaluate((on) => {
      state.sceneSources = [{ id: "web", type: "browser_source", name: "Web", visible: true, locked: false,
        interactive: on, config: { url: "" }, transform: { x: 10, y: 10, w: 40, h: 40 } }];
      state.selectedSourceId = "web";
      applyStageTransforms();
      const r = document.getElementById("obs-transform-box").getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).id === "obs-transform-box";
    }, interactive);
    assert.deepStrictEqual([await boxTakes(false), await boxTakes(true)], [true, false]);
  });

  session.check(assert);
});

// A page of another local port that posts its height to its parent in a loop and reports
// what it finds of the bridge to its own server (the Referer the layer's page came with is
// seen as "referer <address>"); at "/other", a page that is no layer's and
// posts another height once.
function startOverlayServer() {
  const seen = [];
  const page = `<!doctype html><body style="margin:0;height:300px;background:#7c3aed">overlay
<script>
  let parentBridge;
  try { parentBridge = typeof parent.__ORVEX__; } catch (e) { parentBridge = e.name; }
  new Image().src = "/report?own=" + typeof window.__ORVEX__ + "&parent=" + parentBridge;
  setInterval(() => parent.postMessage({ height: 300, width: 600 }, "*"), 40);
</script></body>`;
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    if (req.url.startsWith("/overlay") && req.headers.referer) seen.push("referer " + req.headers.referer);
    res.writeHead(200, { "Content-Type": "text/html" });
    if (req.url.startsWith("/report")) res.end("");
    else if (req.url.startsWith("/other")) res.end("<script>parent.postMessage({ height: 900, width: 300 }, '*')</script>");
    else res.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ server, seen, origin: "http://127.0.0.1:" + server.address().port })));
}

test("a browser layer of another local port", async (t) => {
  const overlay = await startOverlayServer();
  const session = await startSession({ desktop: DESKTOP });
  t.after(async () => { await session.close(); overlay.server.close(); });
  const page = await session.open();
  if (!(await hasFunction(page, "renderStageOverlays"))) return t.skip("the stage's layers are not on the page yet");
  await page.click(".rail-btn[data-tab=recorder]");
  await page.evaluate((url) => {
    state.sceneSources = [{ id: "web", type: "browser_source", name: "Alerts", visible: true, locked: false,
      config: { url, opacity: 100 }, transform: { x: 3, y: 5, w: 42, h: 48 } }];
    state.selectedSourceId = "web";
    renderSceneSources();
  }, overlay.origin + "/overlay");

  await t.test("it loads in a sandboxed frame and its height moves the layer", async () => {
    const frame = page.locator(".stage-browser-iframe");
    assert.strictEqual(await frame.getAttribute("sandbox"), "allow-scripts allow-same-origin allow-forms");
    // What the frame's page may use: no camera, microphone or screen, which would let the
    // framed page ask for them as the application's page.
    assert.strictEqual(await frame.getAttribute("allow"), "autoplay; encrypted-media; clipboard-write; fullscreen");
    // 300 px of a page laid out 600 px wide, in a layer 42 % of the frame wide.
    const fitted = () => page.evaluate(() => {
      const f = document.getElementById("obs-viewport-frame");
      const want = (300 * 0.42 * f.clientWidth) / 600 / f.clientHeight * 100;
      return Math.abs(findSceneSource("web").transform.h - want) < 1e-6;
    });
    await waitFor(fitted, 15000, "the posted height");
    const report = await waitFor(() => overlay.seen.find((u) => u.startsWith("/report")), 15000, "the frame's report");
    assert.strictEqual(report, "/report?own=undefined&parent=SecurityError", "the bridge is out of the frame's reach");
    // The framed page never learns the app's address (its host name) from a Referer.
    assert.deepStrictEqual(overlay.seen.filter((u) => u.startsWith("referer ")), []);
  });

  await t.test("a page posting in a loop is saved once; another frame's message changes nothing", async () => {
    const writes = await page.evaluate(async () => {
      let count = 0;
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (...a) { count++; return set.apply(this, a); };
      await new Promise((r) => setTimeout(r, 800));
      Storage.prototype.setItem = set;
      return count;
    });
    assert.strictEqual(writes, 0, "the same height posted again is not saved again");
    const before = await rectOf(page, "web");
    await page.evaluate((url) => new Promise((resolve) => {
      const other = document.createElement("iframe");
      other.src = url;
      other.addEventListener("load", () => setTimeout(resolve, 200));
      document.body.appendChild(other);
    }), overlay.origin + "/other");
    await waitFor(() => overlay.seen.includes("/other"), 15000, "the other frame's page");
    await page.evaluate(() => window.postMessage({ height: 700, width: 200 }, "*"));
    await sleep(200);
    assert.deepStrictEqual(await rectOf(page, "web"), before);
  });

  // Chromium names the frame's attempt on its parent's bridge as a console error: that one
  // is expected; any other fails the test.
  session.errors = session.errors.filter((e) => !/Blocked a frame with origin/.test(e));
  session.check(assert);
});
