// The Recorder tab's live preview, audio mixer and camera layer in headless Chromium
// against the real back end on a virtual desktop (two monitors of changing content, audio
// endpoints playing sines): one still request per target and pass, read back by the test
// pattern's frame number; the loops' stop on another tab and on a blur; the mixer's levels,
// mutes and keyboard fader with its undo; the camera's stream ended with its layer; the
// standby text in a browser without a camera; and names with markup shown as text.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { launchChromium } = require("./chromium.js");
const { startSession, waitFor, sleep } = require("./fixture.js");

const MARKUP_APP = "<b>Raid</b> & <i>Co</i>";
const DESKTOP = {
  monitors: [
    { rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true, content: "changing" },
    { rect: { x: 1920, y: 0, width: 1920, height: 1080 }, content: "changing" },
  ],
  processes: [{ pid: 77, image: "C:\\Games\\raid.exe" }],
  windows: [
    { title: "Orvex", pid: "self", rect: { x: 100, y: 300, width: 1100, height: 720 } }, // below the pattern's number
    { title: MARKUP_APP, pid: 77, rect: { x: 1920, y: 0, width: 1280, height: 720 } },
  ],
  adapters: [{ vendor: "nvidia" }],
  audio_endpoints: [
    { id: "spk", name: "Speakers <b>bold</b>", flow: "render", default: true,
      signal: { kind: "sine", frequency: 1000, level: 1.0 },
      sessions: [{ pid: 77, signal: { kind: "sine", frequency: 440, level: 0.5 } }] },
    { id: "mic", name: "Mic <img src=x onerror=\"window.__pwned=1\">", flow: "capture", default: true,
      signal: { kind: "sine", frequency: 300, level: 0.5 } },
  ],
};

const audio = (id, type, name, config = {}) =>
  ({ id, type, name, visible: true, locked: false, config: Object.assign({ deviceId: "default", volume: 100, muted: false }, config) });

// Bottom layer first.
const SCENE = [
  { id: "d1", type: "display_capture", name: "Screen <b>A</b>", visible: true, locked: false,
    config: { monitorMode: "index", monitorIndex: 0 } },
  { id: "d2", type: "display_capture", name: "Screen A again", visible: true, locked: false,
    config: { monitorMode: "index", monitorIndex: 0 }, transform: { x: 55, y: 55, w: 40, h: 40 } },
  { id: "d3", type: "display_capture", name: "Hidden screen", visible: false, locked: false,
    config: { monitorMode: "index", monitorIndex: 1 } },
  { id: "t1", type: "text_gdi", name: "Tag", visible: true, locked: false,
    config: { text: "LIVE <i>now</i>", bgOpacity: 60, position: "top-left" } },
  audio("a1", "desktop_audio", "Desktop <b>Audio</b>", { deviceName: "Default Output" }),
  audio("m1", "audio_input", "Mic", { deviceName: "Default Microphone" }),
  audio("p1", "app_audio", "Game", { appProcess: "raid.exe", appDisplayName: MARKUP_APP, deviceId: undefined }),
];

// The scene is made the page's own and saved as the page saves it, then the page reloads: the
// page saves its whole state again when its boot's capture sources come in, on a busy machine
// after this write, and a scene written to the storage alone was then lost before the reload.
async function openWithScene(session, scene, label = "main") {
  const page = await session.open(label);
  await page.evaluate((sources) => {
    state.sceneSources = sceneLoadSources(sources);
    state.selectedSourceId = sources[0].id;
    savePrefs();
  }, scene);
  await page.reload();
  await page.waitForFunction(() => document.readyState === "complete");
  await page.click(".rail-btn[data-tab=recorder]");
  return page;
}

const layerStill = (id) => `.stage-overlay-item[data-source-id="${id}"] .stage-layer-still`;
const channel = (id) => `#obs-mixer-list .mixer-channel[data-source-id="${id}"]`;

// The frame number the virtual desktop's test pattern carries in the still a layer's canvas
// shows: a band at 1/8 of the height of 34 cells, a white marker, 24 number bits (bit 0
// first), 8 check bits and a black marker.
function frameNumberOf(page, id) {
  return page.evaluate((selector) => {
    const canvas = document.querySelector(selector);
    if (!canvas || !canvas.dataset.still) return null;
    const g = canvas.getContext("2d");
    const row = g.getImageData(0, Math.floor((canvas.height * 2) / 16), canvas.width, 1).data;
    const bit = (i) => {
      const at = Math.floor(((i + 0.5) * canvas.width) / 34) * 4;
      return row[at] * 0.299 + row[at + 1] * 0.587 + row[at + 2] * 0.114 > 128 ? 1 : 0;
    };
    if (bit(0) !== 1 || bit(33) !== 0) return null;
    let n = 0;
    for (let i = 0; i < 24; i++) n |= bit(1 + i) << i;
    return { n, src: canvas.dataset.still };
  }, layerStill(id));
}

const callsOf = (log, command) => log.filter((e) => e.command === command);
const LOOP_COMMANDS = ["get_preview_frame", "get_audio_levels"];
const polls = (log) => log.filter((e) => LOOP_COMMANDS.includes(e.command));
const loopsIdle = (page) => page.evaluate(() => !state.stage.previewLoopActive && !state.mixer.audioMeterLoopActive);

// Requests of both loops made after `from`, once both loops have ended; a request already
// sent when the page left may still be logged, a second one may not.
async function assertLoopsStopWithinOnePass(app, page, from, what) {
  await waitFor(() => loopsIdle(page), 10000, "both loops to end after " + what);
  const settled = polls(await app.invocations()).length;
  await sleep(1200);
  const after = (await app.invocations()).slice(from);
  for (const command of LOOP_COMMANDS)
    assert.ok(callsOf(after, command).length <= 1, command + " went on after " + what + ": " + callsOf(after, command).length);
  assert.strictEqual(polls(await app.invocations()).length, settled, "nothing is polled after " + what);
}

test("preview and mixer on the virtual desktop", async (t) => {
  const session = await startSession({ desktop: DESKTOP });
  t.after(() => session.close());
  const { app } = session;
  const from = (await app.invocations()).length;
  const page = await openWithScene(session, SCENE);

  await t.test("two layers of one monitor share one request per pass and one still, each drawn at its size; a hidden one is not fetched", async () => {
    await waitFor(async () => callsOf((await app.invocations()).slice(from), "get_preview_frame").length >= 4, 20000, "four passes");
    const sources = await page.$$eval(".stage-overlay-item .stage-layer-still", (list) => list.length);
    await waitFor(async () => {
      const [a, b] = [await page.getAttribute(layerStill("d1"), "data-still"), await page.getAttribute(layerStill("d2"), "data-still")];
      return a && a === b;
    }, 10000, "both layers to show one still");
    assert.ok(sources >= 2);
    // Drawn at the layer's own size on the screen, not the still's 854 pixels.
    const sizes = await page.$$eval(".stage-overlay-item .stage-layer-still", (list) => list.filter((c) => c.clientWidth)
      .map((c) => [c.width, c.height, Math.round(c.clientWidth * devicePixelRatio), Math.round(c.clientHeight * devicePixelRatio)]));
    for (const [w, h, cw, ch] of sizes) assert.deepStrictEqual([w, h], [cw, ch], "a still drawn at its layer's size");
    const calls = callsOf((await app.invocations()).slice(from), "get_preview_frame").filter((e) => e.outcome === "ok");
    for (const c of calls) assert.deepStrictEqual(c.args.target, { type: "MonitorByIndex", value: 0 }, "only the visible monitor");
    // The back end makes the still no wider than the larger of the two layers.
    assert.strictEqual(calls[calls.length - 1].args.width, Math.max(...sizes.map(([, , cw]) => cw)), "the still's width");
    for (let i = 1; i < calls.length; i++)
      assert.ok(calls[i].called > calls[i - 1].answered, "one request per pass: request " + i + " overlaps the one before");
  });

  await t.test("the still changes between passes", async () => {
    const first = await waitFor(() => frameNumberOf(page, "d1"), 10000, "a readable still");
    const second = await waitFor(async () => {
      const now = await frameNumberOf(page, "d1");
      return now && now.src !== first.src ? now : null;
    }, 10000, "the next still");
    assert.ok(second.n > first.n, "frame " + second.n + " follows frame " + first.n);
    await session.screenshot(page, "recorder-stage-capture-and-text");
  });

  await t.test("text layers: the background's border, blur and padding follow its opacity and padding", async () => {
    const cases = [
      [{ bgOpacity: 0, bgPadding: 8 }, ["transparent", "none", "none", "6px 11px", "center"]],
      [{ bgOpacity: 19, bgPadding: 5, align: "right" }, ["rgba(9, 9, 11, 0.19)", "none", "blur(10px)", "4px 7px", "flex-end"]],
      [{ bgOpacity: 20, bgPadding: 0, align: "left" }, ["rgba(9, 9, 11, 0.2)", "1px solid rgba(255, 255, 255, 0.14)", "blur(10px)", "0px", "flex-start"]],
      [{ bgOpacity: 97.5, bgColor: "#ffffff" }, ["rgba(255, 255, 255, 0.97)", "1px solid rgba(255, 255, 255, 0.14)", "blur(10px)", "6px 11px", "center"]],
      [{ bgOpacity: 98 }, ["rgba(9, 9, 11, 0.98)", "1px solid rgba(255, 255, 255, 0.14)", "none", "6px 11px", "center"]],
    ];
    const seen = await page.evaluate((list) => list.map(([config]) => {
      const el = document.createElement("div");
      applyTextOverlayStyles(el, config, "fallback");
      const s = el.style;
      return [s.backgroundColor || s.background, s.border || "none", s.backdropFilter, s.padding, s.justifyContent];
    }), cases);
    assert.deepStrictEqual(seen, cases.map(([, want]) => want));
    assert.strictEqual(await page.textContent(".stage-overlay-item[data-source-id=t1] .stage-overlay-text"), "LIVE <i>now</i>");
  });

  await t.test("the desktop channel at 50 % with a full-scale sine reads -6.0 dB and fills about 90 %", async () => {
    const fader = page.getByRole("slider", { name: "Desktop <b>Audio</b> volume" });
    await fader.focus();
    await page.keyboard.press("End");
    for (let i = 0; i < 5; i++) await page.keyboard.press("PageDown");
    assert.strictEqual(await fader.inputValue(), "50");
    assert.strictEqual(await page.textContent(channel("a1") + " .mixer-db"), "-6.0 dB");
    // A pass after the change: the sine's full scale at half the volume, -6 dB.
    const meter = () => page.$eval(channel("a1") + " .mixer-meter-fill", (f) => parseFloat(f.style.width));
    // A pass whose levels were taken while the fader moved can stand between the two: wait for
    // the meter to settle where the new volume puts it.
    const settled = async () => { const width = await meter(); return width >= 88 && width <= 91; };
    await waitFor(settled, 10000, "the meter to settle at about 90 %");
    assert.strictEqual(await page.$eval(channel("a1") + " .mixer-peak", (m) => m.style.display), "");
  });

  await t.test("a muted channel reads -∞ dB with an empty meter and no marker; monitorMic follows the mic", async () => {
    const lastLevels = async () => callsOf(await app.invocations(), "get_audio_levels").pop();
    assert.strictEqual((await lastLevels()).args.monitorMic, true);
    await page.click(channel("m1") + " .mixer-mute");
    const muted = (await app.invocations()).length;
    await waitFor(async () => {
      const c = callsOf((await app.invocations()).slice(muted), "get_audio_levels");
      return c.length > 0 && c.every((e) => e.args.monitorMic === false);
    }, 10000, "requests without the microphone");
    assert.strictEqual(await page.textContent(channel("m1") + " .mixer-db"), "-∞ dB");
    assert.strictEqual(await page.$eval(channel("m1") + " .mixer-meter-fill", (f) => parseFloat(f.style.width)), 0);
    assert.strictEqual(await page.$eval(channel("m1") + " .mixer-peak", (m) => m.style.display), "none");
    assert.ok(await page.$eval(channel("m1"), (c) => c.classList.contains("is-muted")));
    assert.strictEqual(await page.getAttribute(channel("m1") + " .mixer-mute", "title"), "Unmute");
    await page.click(channel("m1") + " .mixer-mute");
    const unmuted = (await app.invocations()).length;
    await waitFor(async () => callsOf((await app.invocations()).slice(unmuted), "get_audio_levels").some((e) => e.args.monitorMic === true),
      10000, "the microphone monitored again");
  });

  await t.test("a fader moved by keyboard is undone step by step", async () => {
    const fader = page.getByRole("slider", { name: "Mic volume" });
    await fader.focus();
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.strictEqual(await page.textContent(channel("m1") + " .mixer-db"), "-0.2 dB");
    await page.click("#obs-mixer-dock .obs-dock-head"); // the keys reach the page's shortcuts again
    await page.keyboard.press("Control+Z");
    await waitFor(async () => (await page.textContent(channel("m1") + " .mixer-db")) === "-0.1 dB", 5000, "one step undone");
    await waitFor(async () => (await page.textContent("#toast-area")).includes("Undid: Adjust Mic volume"), 5000, "the undo toast");
    await page.keyboard.press("Control+Z");
    await waitFor(async () => (await page.textContent(channel("m1") + " .mixer-db")) === "0.0 dB", 5000, "both steps undone");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("replay_prefs_v3")).sceneSources.find((s) => s.id === "m1"));
    assert.strictEqual(stored.config.volume, 100);
  });

  await t.test("names with markup show literally in the mixer", async () => {
    assert.strictEqual(await page.textContent(channel("a1") + " .mixer-name"), "Desktop <b>Audio</b>");
    assert.strictEqual(await page.textContent(channel("a1") + " .mixer-target"), "Speakers <b>bold</b>");
    assert.strictEqual(await page.textContent(channel("p1") + " .mixer-target"), MARKUP_APP);
    assert.strictEqual(await page.$$eval("#obs-mixer-list b:not(.mixer-empty b), #obs-mixer-list i, #obs-mixer-list img", (n) => n.length), 0);
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test("another tab stops both loops within one pass, and so does a blur", async () => {
    await page.click(".rail-btn[data-tab=library]");
    // Counted from the moment the click is done: a request sent before may still be on its way.
    let before = (await app.invocations()).length;
    await assertLoopsStopWithinOnePass(app, page, before, "the tab was left");

    await page.click(".rail-btn[data-tab=recorder]");
    await waitFor(async () => callsOf((await app.invocations()).slice(before), "get_preview_frame").length > 0, 10000, "the loops again");
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
    const other = await page.context().newPage();
    await other.bringToFront();
    before = polls(await app.invocations()).length;
    await waitFor(() => page.evaluate(() => !document.hasFocus()), 5000, "the page to lose the focus");
    await sleep(1500); // one pass ends
    const settled = polls(await app.invocations()).length;
    await sleep(1500);
    assert.strictEqual(polls(await app.invocations()).length, settled, "nothing is polled while unfocused");
    assert.ok(settled - before <= 2, "at most the pass under way of each loop: " + (settled - before));
    await page.bringToFront();
    await waitFor(async () => polls(await app.invocations()).length > settled, 10000, "the loops to go on with the focus back");
    await other.close();
  });

  session.check(assert);
});

test("the camera layer", async (t) => {
  const session = await startSession({ desktop: DESKTOP });
  t.after(() => session.close());
  const scene = [SCENE[0],
    { id: "cam", type: "video_device", name: "Cam", visible: true, locked: false, config: {} },
    { id: "cam2", type: "video_device", name: "Cam two", visible: true, locked: false, config: {},
      transform: { x: 3, y: 66, w: 26, h: 28 } }];
  const page = await openWithScene(session, scene);
  const playing = (id) => page.evaluate((sid) => {
    const v = document.querySelector(`.stage-overlay-item[data-source-id="${sid}"] video.stage-layer-webcam-vid`);
    return !!v && v.srcObject && !v.paused && v.readyState >= 2 && v.videoWidth > 0 &&
      v.srcObject.getVideoTracks()[0].readyState === "live";
  }, id);
  const trackState = () => page.evaluate(() => window.__camTrack.readyState);
  const keepTrack = () => page.evaluate(() => {
    window.__camTrack = document.querySelector(".stage-layer-webcam-vid").srcObject.getVideoTracks()[0];
  });

  await t.test("the fake device plays in both layers from one stream", async () => {
    await waitFor(() => playing("cam"), 15000, "the camera to play");
    await waitFor(() => playing("cam2"), 15000, "the second layer to play");
    assert.ok(await page.evaluate(() => {
      const [a, b] = document.querySelectorAll(".stage-layer-webcam-vid");
      return a.srcObject === b.srcObject && a.srcObject.getAudioTracks().length === 0;
    }), "one shared stream, video only");
  });

  await t.test("the stream ends once no camera layer shows, and opens again when one does", async () => {
    await keepTrack();
    await page.evaluate(() => executeDeleteSource("cam2"));
    assert.strictEqual(await trackState(), "live", "one camera layer still shows");
    await page.evaluate(() => executeDeleteSource("cam"));
    assert.strictEqual(await trackState(), "ended");
    await page.keyboard.press("Control+Z");
    await waitFor(() => playing("cam"), 15000, "the camera back with its layer");
    await keepTrack();
    await page.click(".rail-btn[data-tab=library]");
    await waitFor(async () => (await trackState()) === "ended", 10000, "the stream to end with the tab");
    await page.click(".rail-btn[data-tab=recorder]");
    await waitFor(() => playing("cam"), 15000, "the camera back with the tab");
  });
  session.check(assert);

  await t.test("without a camera the layer shows the standby text", async () => {
    // A browser with no capture device at all (the fixture's has Chromium's fake one).
    const browser = await launchChromium(["--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream"]);
    try {
      const bare = await browser.newPage();
      const errors = [];
      bare.on("pageerror", (e) => errors.push(e.message));
      await bare.goto(session.app.pageUrl("main"));
      await bare.evaluate((sources) => { state.sceneSources = sceneLoadSources(sources); savePrefs(); }, scene.slice(0, 2));
      await bare.reload();
      await bare.click(".rail-btn[data-tab=recorder]");
      const placeholder = `.stage-overlay-item[data-source-id="cam"] .stage-placeholder`;
      await bare.waitForSelector(placeholder, { timeout: 30000 }); // a second browser: slow on two loaded cores
      assert.deepStrictEqual(await bare.$$eval(placeholder + " span", (s) => s.map((x) => x.textContent)), ["Cam", "(Camera Standby)"]);
      assert.deepStrictEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
});
