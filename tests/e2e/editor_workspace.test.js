// The editor workspace against the real back end: clips made by ffmpeg in the clips folder
// (H.264 MP4 and VP9 WebM, 3 s and 10 s, and 4 s and 60 s for text layers), opened from the
// library into the workspace; the timeline's split, delete, trim and text layers as tables,
// pill drags after a shorter clip is picked, a WebM without a stored length, a project whose
// imported source this page never saw, and the stage paused when the workspace is left.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");
const { watchToasts } = require("./page_checks.js");

// name, codec, seconds. The VP9 WebMs are written to a pipe, so they carry no length and
// the browser learns it only by seeking to the end.
const CLIPS = [
  { name: "Ten_" + Date.now() + ".mp4", codec: "h264", secs: 10 },
  { name: "Three_" + Date.now() + ".mp4", codec: "h264", secs: 3 },
  { name: "Four_" + Date.now() + ".mp4", codec: "h264", secs: 4 },
  { name: "Sixty_" + Date.now() + ".mp4", codec: "h264", secs: 60 },
  { name: "TenVp9_" + Date.now() + ".webm", codec: "vp9", secs: 10 },
  { name: "ThreeVp9_" + Date.now() + ".webm", codec: "vp9", secs: 3 },
];
const [TEN, THREE, FOUR, SIXTY, WEBM10, WEBM3] = CLIPS;

const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edclips-"));
  for (const c of CLIPS) {
    const out = path.join(dir, c.name);
    const input = ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=" + (c.secs > 10 ? 10 : 30), "-t", String(c.secs)];
    if (c.codec === "h264") {
      execFileSync("ffmpeg", [...input, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an", "-y", out]);
    } else {
      const bytes = execFileSync("ffmpeg", [...input, "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
        "-b:v", "300k", "-an", "-live", "1", "-f", "webm", "pipe:1"], { maxBuffer: 64 << 20 });
      fs.writeFileSync(out, bytes);
    }
    const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries",
      "stream=codec_name", "-of", "json", out]).toString()).streams[0];
    assert.strictEqual(probe.codec_name, c.codec, c.name);
  }
  return dir;
})();

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");

// Opens the clip from the library's card as a user does, and waits for its video's length.
async function openFromLibrary(page, clip) {
  await page.click(".rail-btn[data-tab=library]");
  const card = page.locator("#clip-grid .clip-card").filter({ has: page.locator(".clip-title", { hasText: clip.name.replace(/\.\w+$/, "") }) });
  await card.waitFor({ timeout: 15000 });
  await card.locator("button", { hasText: /^Edit$/ }).click();
  await waitForClip(page, clip);
}

async function waitForClip(page, clip) {
  await waitFor(() => page.evaluate((name) => state.edClip && state.edClip.file_name === name && state.edDuration > 0 &&
    state.edProject.duration === state.edDuration, clip.name), 20000, "the clip " + clip.name + " on the stage");
  await waitFor(async () => Math.abs((await page.evaluate(() => state.edDuration)) - clip.secs) < 0.15, 20000, clip.name + "'s length");
}

// Seeks the stage video and waits for the seek to land.
function seek(page, t) {
  return page.evaluate((to) => new Promise((resolve) => {
    const video = document.getElementById("ed-video");
    if (Math.abs(video.currentTime - to) < 1e-6 && !video.seeking) return resolve();
    video.addEventListener("seeked", () => resolve(), { once: true });
    video.currentTime = to;
  }), t);
}

// Sets project fields as a stored project would hold them and redraws.
function setProject(page, fields) {
  return page.evaluate((f) => {
    Object.assign(state.edProject, JSON.parse(JSON.stringify(f)));
    state.edSelectedTextId = null;
    renderEditorTimeline();
  }, fields);
}

const project = (page) => page.evaluate(() => JSON.parse(JSON.stringify(state.edProject)));

// The text of the toast that `act` shows, from the page's own log of the toasts it adds: a
// toast goes after 3 s, which looks from outside can miss on a busy machine.
async function toastAfter(page, act) {
  await watchToasts(page);
  await act();
  return waitFor(() => page.evaluate(() => window.__toastLog[window.__toastLog.length - 1]), 5000, "a toast");
}

test("the editor workspace and its timeline", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const folder = clipsFolder(session);
  fs.mkdirSync(folder, { recursive: true });
  for (const c of CLIPS) fs.copyFileSync(path.join(made, c.name), path.join(folder, c.name));
  const page = await session.open();
  await openFromLibrary(page, TEN);

  await t.test("the workspace shows the clip: name, facts, ruler, filmstrip, empty message hidden", async () => {
    assert.strictEqual(await page.isVisible("#ed-workspace"), true);
    assert.strictEqual(await page.textContent("#ed-clip-name"), TEN.name);
    assert.strictEqual(await page.textContent("#ed-player-meta"), "320×180 • 30 FPS");
    assert.strictEqual(await page.isVisible("#ed-stage-empty"), false);
    assert.strictEqual(await page.isVisible("#ed-stage-missing"), false);
    assert.deepStrictEqual(await page.$$eval("#ed-ruler .ed-ruler-tick", (n) => n.map((x) => x.textContent)),
      ["0:00", "0:01", "0:03", "0:04", "0:05", "0:06", "0:08", "0:09", "0:10"]);
    assert.strictEqual(await page.$$eval("#ed-filmstrip canvas", (n) => n.length), 10);
    assert.strictEqual(await page.textContent("#ed-trim-summary"), "00:00.0 → 00:10.0 (10.0s)");
    // The zoom widens the inner timeline; it is neither stored nor undone.
    await page.fill("#tl-zoom", "2.5");
    assert.strictEqual(await page.$eval("#ed-tl-inner", (n) => n.style.width), "250%");
    assert.strictEqual(await page.evaluate(() => state.edZoom), 2.5);
    await page.fill("#tl-zoom", "1");
  });

  await t.test("the playhead is drawn at its time's share of the timeline at each zoom, as a table", async () => {
    // zoom, time; the playhead's middle against the inner timeline's box, as the pointer finds the time.
    for (const [zoom, time] of [[1, 0], [1, 2.5], [1, 10], [1, 14], [2.5, 7.5], [4, 1]]) {
      await page.fill("#tl-zoom", String(zoom));
      const at = await page.evaluate((t) => {
        updateEditorPlayheadUI(t);
        const inner = $("ed-tl-inner").getBoundingClientRect();
        const head = $("ed-playhead").getBoundingClientRect();
        return { share: (head.left + head.width / 2 - inner.left) / inner.width, span: state.edDuration,
          timecode: $("ed-timecode").textContent };
      }, time);
      const facts = "zoom " + zoom + ", " + time + " s: " + JSON.stringify(at);
      assert.ok(Math.abs(at.share - Math.min(1, time / at.span)) < 0.002, facts);
      assert.strictEqual(at.timecode, await page.evaluate((t) => fmtPrecise(t) + " / " + fmtPrecise(state.edDuration), time), facts);
    }
    await page.fill("#tl-zoom", "1");
    await page.evaluate(() => updateEditorPlayheadUI(0));
  });

  await t.test("the media bin: search, and an imported WebM picked with its finite length", async () => {
    await page.evaluate(() => switchEditorStudioTool("media"));
    const names = () => page.$$eval("#ed-media-grid .ed-media-name", (n) => n.map((x) => x.textContent));
    await page.fill("#ed-media-search", " THREE_ ");
    assert.deepStrictEqual(await names(), [THREE.name]);
    await page.fill("#ed-media-search", "no such clip");
    assert.strictEqual(await page.textContent("#ed-media-grid"), "No clips found. Click ＋ Import or record a clip.");
    await page.fill("#ed-media-search", "");
    assert.strictEqual((await names()).length, CLIPS.length);
    const message = await toastAfter(page, () => page.setInputFiles("#ed-import-file", path.join(made, WEBM3.name)));
    assert.strictEqual(message, "Imported " + WEBM3.name);
    await waitForClip(page, WEBM3);
    const p = await project(page);
    assert.deepStrictEqual([p.sourcePath, p.trimIn, Math.abs(p.trimOut - 3) < 0.15], ["local://" + WEBM3.name, 0, true]);
    assert.strictEqual(await page.$eval("#ed-import-file", (n) => n.value), "");
    assert.deepStrictEqual((await names()).slice(0, 1), [WEBM3.name]);
    assert.strictEqual(await page.locator("#ed-media-grid .ed-media-item.active .ed-media-name").textContent(), WEBM3.name);
    await page.locator("#ed-media-grid .ed-media-item", { hasText: TEN.name }).click();
    await waitForClip(page, TEN);
  });

  await t.test("split refusals and splits on the 10 s clip", async () => {
    await setProject(page, { trimIn: 0, trimOut: 10, cuts: [], deletedRanges: [], cutTransitions: {} });
    const cases = [
      [0.2, "Move playhead inside the clip to split", []],
      [0.1, "Move playhead inside the clip to split", []],
      [9.8, "Move playhead inside the clip to split", []],
      [5, "Split at 00:05.0 — click the diamond to add a transition", [5]],
      [5.19, "Already split at this timestamp", [5]],
      [4.85, "Already split at this timestamp", [5]],
      [0.25, "Split at 00:00.3 — click the diamond to add a transition", [0.25, 5]],
      [7.333, "Split at 00:07.3 — click the diamond to add a transition", [0.25, 5, 7.33]],
    ];
    for (const [at, message, cuts] of cases) {
      await seek(page, at);
      assert.strictEqual(await toastAfter(page, () => page.click("#tl-split-btn")), message, "split at " + at);
      assert.deepStrictEqual((await project(page)).cuts, cuts, "cuts after " + at);
    }
    assert.strictEqual(await page.evaluate(() => state.edSelectedCutTime), 7.33);
    // Each cut inside the trim has a divider; its diamond selects the cut for a transition.
    assert.strictEqual(await page.$$eval("#ed-segments-layer .ed-cut-diamond", (n) => n.length), 3);
  });

  await t.test("Delete at 1, 3, 5 and 7 s with cuts at 2 and 5 s", async () => {
    const base = { trimIn: 0, trimOut: 10, cuts: [2, 5], deletedRanges: [],
      cutTransitions: { 2: { type: "dissolve", duration: 0.6 }, 5: { type: "zoom_in", duration: 0.6 } } };
    const cases = [
      // playhead, trimIn, trimOut, cuts, transitions left, removed segments
      [1, 2, 10, [5], ["5"], []],
      [3, 0, 10, [2, 5], ["2", "5"], [{ start: 2, end: 5 }]],
      [5, 0, 10, [2, 5], ["2", "5"], [{ start: 2, end: 5 }]], // on a cut: the segment before it
      [7, 0, 5, [2], ["2"], []],
    ];
    for (const [at, trimIn, trimOut, cuts, kept, removed] of cases) {
      await setProject(page, base);
      await seek(page, at);
      assert.strictEqual(await toastAfter(page, () => page.click("#tl-del-btn")), "Removed split segment", "at " + at);
      const p = await project(page);
      assert.deepStrictEqual([p.trimIn, p.trimOut, p.cuts, Object.keys(p.cutTransitions), p.deletedRanges],
        [trimIn, trimOut, cuts, kept, removed], "Delete at " + at);
    }
    // The middle segment deleted twice is recorded twice.
    await setProject(page, base);
    await seek(page, 3);
    await page.click("#tl-del-btn");
    await page.click("#tl-del-btn");
    assert.deepStrictEqual((await project(page)).deletedRanges, [{ start: 2, end: 5 }, { start: 2, end: 5 }]);
    assert.strictEqual(await page.$$eval("#ed-segments-layer .ed-seg-removed", (n) => n.length), 2);
  });

  await t.test("Delete never leaves a segment under 0.2 s beside a cut near a trim bound", async () => {
    const cases = [
      // trim, cuts, playhead, expected trim, cuts, toast
      [[0, 5.02], [5], 3, [0, 5.02], [5], "Select a text layer or split segment to delete"],
      [[0, 10], [9.9], 5, [0, 10], [9.9], "Select a text layer or split segment to delete"],
      [[0, 10], [0.1], 5, [0, 10], [0.1], "Select a text layer or split segment to delete"],
      [[0, 10], [0.1, 5], 7, [0, 5], [0.1], "Removed split segment"],
      [[0, 10], [5, 9.9], 2, [5, 10], [9.9], "Removed split segment"],
      [[0, 10], [], 5, [0, 10], [], "Select a text layer or split segment to delete"],
    ];
    for (const [[a, b], cuts, at, [ea, eb], ecuts, message] of cases) {
      await setProject(page, { trimIn: a, trimOut: b, cuts, deletedRanges: [], cutTransitions: {} });
      await seek(page, at);
      assert.strictEqual(await toastAfter(page, () => page.click("#tl-del-btn")), message, JSON.stringify(cuts) + " at " + at);
      const p = await project(page);
      assert.deepStrictEqual([p.trimIn, p.trimOut, p.cuts], [ea, eb, ecuts], JSON.stringify(cuts) + " at " + at);
      assert.ok(p.trimOut - p.trimIn >= 0.2);
    }
    // A cut 0.05 s or closer to a trim bound has no divider; one 0.1 s away has.
    await setProject(page, { trimIn: 0, trimOut: 10, cuts: [0.05, 0.1, 9.96], deletedRanges: [], cutTransitions: {} });
    assert.deepStrictEqual(await page.$$eval("#ed-segments-layer .ed-cut-diamond", (n) => n.map((x) => x.dataset.cut)), ["0.1"]);
  });

  await t.test("the trim summary follows the rate; In and Out keep 0.2 s apart", async () => {
    await setProject(page, { trimIn: 1, trimOut: 9, cuts: [], speed: { rate: 2, preservePitch: true } });
    assert.strictEqual(await page.textContent("#ed-trim-summary"), "00:01.0 → 00:09.0 (4.0s)");
    await setProject(page, { speed: { rate: 0.1, preservePitch: true } });
    assert.strictEqual(await page.textContent("#ed-trim-summary"), "00:01.0 → 00:09.0 (32.0s)");
    // The speed buttons mark the rate they set; the summary and the output length follow it.
    await page.evaluate(() => switchEditorStudioTool("speed"));
    const marks = () => page.$$eval("#ed-speed-seg button", (n) => n.filter((b) => b.classList.contains("active")).map((b) => b.textContent));
    const speedCases = [
      // click, or a stored rate; marked buttons; summary length
      ["0.5×", null, ["0.5×"], "16.0s"],
      ["1.5×", null, ["1.5×"], "5.3s"],
      ["2×", null, ["2×"], "4.0s"],
      [null, 1.99, ["2×"], "4.0s"],
      [null, 1.95, [], "4.1s"],
      ["1×", null, ["1×"], "8.0s"],
    ];
    for (const [button, rate, marked, length] of speedCases) {
      if (button) await page.click("#ed-speed-seg button >> text=" + button);
      else await page.evaluate((r) => { state.edProject.speed.rate = r; syncEditorInspectorFromProject(); renderEditorTimeline(); }, rate);
      assert.deepStrictEqual(await marks(), marked, String(button || rate));
      assert.strictEqual(await page.textContent("#ed-trim-summary"), "00:01.0 → 00:09.0 (" + length + ")", String(button || rate));
      assert.strictEqual(await page.textContent("#ed-speed-dur-val"), length);
    }
    assert.strictEqual(await page.evaluate(() => document.getElementById("ed-video").playbackRate), 1);
    const cases = [
      // button, playhead, trim before, trim after
      ["#tl-set-in", 3, [1, 9], [3, 9]],
      ["#tl-set-in", 9.9, [1, 9], [8.8, 9]],
      ["#tl-set-out", 6, [1, 9], [1, 6]],
      ["#tl-set-out", 0.5, [1, 9], [1, 1.2]],
    ];
    for (const [button, at, [a, b], [ea, eb]] of cases) {
      await setProject(page, { trimIn: a, trimOut: b });
      await seek(page, at);
      await page.click(button);
      const p = await project(page);
      assert.deepStrictEqual([p.trimIn, +p.trimOut.toFixed(3)], [ea, eb], button + " at " + at);
    }
    // The handles: dragged past each other they stop 0.2 s apart; the out handle stops at the length.
    await setProject(page, { trimIn: 2, trimOut: 8 });
    const track = await page.locator("#ed-track").boundingBox();
    const drag = async (handle, toX) => {
      const box = await page.locator(handle).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(toX, box.y + box.height / 2, { steps: 4 });
      await page.mouse.up();
    };
    await drag("#trim-handle-in", track.x + track.width + 50);
    let p = await project(page);
    assert.deepStrictEqual([+p.trimIn.toFixed(3), p.trimOut], [7.8, 8]);
    await drag("#trim-handle-out", track.x + track.width + 80);
    p = await project(page);
    assert.deepStrictEqual([+p.trimIn.toFixed(3), p.trimOut], [7.8, 10]);
    await drag("#trim-handle-in", track.x - 40);
    assert.strictEqual((await project(page)).trimIn, 0);
    await page.click("#tl-reset-trim");
    p = await project(page);
    assert.deepStrictEqual([p.trimIn, p.trimOut, p.cuts, p.deletedRanges], [0, 10, [], []]);
  });

  await t.test("text layers: placed at the playhead, dragged, deleted", async () => {
    await setProject(page, { trimIn: 2, trimOut: 10, textLayers: [] });
    await seek(page, 0.5);
    await page.click("#tl-add-text-btn");
    let layers = (await project(page)).textLayers;
    assert.deepStrictEqual([layers[0].start, layers[0].end, layers[0].text, layers[0].fontSize, layers[0].anim], [2, 4.5, "Add Text", 30, "fade"]);
    assert.strictEqual(await page.evaluate(() => state.edSelectedTextId), layers[0].id);
    assert.deepStrictEqual(await page.$$eval("#ed-lane-text .ed-text-pill", (n) => n.map((x) => [x.textContent, x.classList.contains("selected")])),
      [["Add Text", true]]);
    // Moving the pill by a tenth of the lane moves the layer by a tenth of the clip.
    const lane = await page.locator("#ed-lane-text").boundingBox();
    const pill = await page.locator("#ed-lane-text .ed-text-pill").boundingBox();
    await page.mouse.move(pill.x + pill.width / 2, pill.y + pill.height / 2);
    await page.mouse.down();
    await page.mouse.move(pill.x + pill.width / 2 + lane.width / 10, pill.y + pill.height / 2, { steps: 3 });
    await page.mouse.up();
    layers = (await project(page)).textLayers;
    assert.ok(Math.abs(layers[0].start - 3) < 0.06 && Math.abs(layers[0].end - layers[0].start - 2.5) < 0.011, JSON.stringify(layers[0]));
    // The right end cannot pull the layer under 0.25 s.
    const moved = await page.locator("#ed-lane-text .ed-text-pill").boundingBox();
    await page.mouse.move(moved.x + moved.width - 2, moved.y + moved.height / 2);
    await page.mouse.down();
    await page.mouse.move(lane.x - 30, moved.y + moved.height / 2, { steps: 3 });
    await page.mouse.up();
    layers = (await project(page)).textLayers;
    assert.strictEqual(+(layers[0].end - layers[0].start).toFixed(2), 0.25);
    assert.strictEqual(await toastAfter(page, () => page.click("#tl-del-btn")), "Deleted text layer");
    assert.deepStrictEqual((await project(page)).textLayers, []);
  });

  await t.test("a shorter clip picked in the media bin: the trim is the new clip's and a pill drag stays inside it", async () => {
    // A layer from 2 s to 4.5 s, made 2 s to 8 s by its right end.
    await setProject(page, { trimIn: 0, trimOut: 10, textLayers: [] });
    await seek(page, 2);
    await page.click("#tl-add-text-btn");
    const lane = await page.locator("#ed-lane-text").boundingBox();
    let pill = await page.locator("#ed-lane-text .ed-text-pill").boundingBox();
    await page.mouse.move(pill.x + pill.width - 2, pill.y + pill.height / 2);
    await page.mouse.down();
    await page.mouse.move(pill.x + pill.width - 2 + lane.width * 0.35, pill.y + pill.height / 2, { steps: 3 });
    await page.mouse.up();
    let layer = (await project(page)).textLayers[0];
    assert.ok(Math.abs(layer.end - 8) < 0.06, JSON.stringify(layer));
    await page.evaluate(() => switchEditorAssetTab("media"));
    const item = page.locator("#ed-media-grid .ed-media-item", { hasText: THREE.name });
    await item.click();
    await waitForClip(page, THREE);
    const p = await project(page);
    assert.deepStrictEqual([p.trimIn, p.trimOut, p.sourcePath.endsWith(THREE.name), p.textLayers.length], [0, 3, true, 1]);
    assert.strictEqual(await page.locator("#ed-media-grid .ed-media-item.active .ed-media-name").textContent(), THREE.name);
    // The pill (2 s to 8 s on a 3 s clip) is pressed and moved a little to the left.
    pill = await page.locator("#ed-lane-text .ed-text-pill").boundingBox();
    await page.mouse.move(pill.x + pill.width / 2, pill.y + pill.height / 2);
    await page.mouse.down();
    await page.mouse.move(pill.x + pill.width / 2 - 5, pill.y + pill.height / 2, { steps: 2 });
    await page.mouse.up();
    layer = (await project(page)).textLayers[0];
    assert.ok(layer.start >= 0 && layer.start < layer.end && layer.end <= 3, JSON.stringify(layer));
    // The type inspector's In and Out on a layer left beyond the shorter clip.
    const inspector = [
      // layer, field, typed, start, end
      [[2, 8], "#ed-txt-end", "2.5", 2, 2.5],
      [[2, 8], "#ed-txt-start", "2.9", 2.8, 3],
      [[2, 8], "#ed-txt-end", "0", 2, 3],
    ];
    for (const [[a, b], field, typed, start, end] of inspector) {
      await page.evaluate(([s0, e0]) => {
        Object.assign(state.edProject.textLayers[0], { start: s0, end: e0 });
        state.edSelectedTextId = state.edProject.textLayers[0].id;
        switchEditorStudioTool("text_layer");
      }, [a, b]);
      await page.fill(field, typed);
      await page.press(field, "Enter");
      await page.locator(field).blur();
      layer = (await project(page)).textLayers[0];
      assert.deepStrictEqual([layer.start, layer.end], [start, end], field + " " + typed);
    }
  });

  await t.test("new text layers on 4 s and 60 s clips", async () => {
    const cases = [
      // clip, playhead, start, end
      [FOUR, 1, 1, 2.2],
      [FOUR, 3.9, 3.5, 4],
      [SIXTY, 10, 10, 13.5],
      [SIXTY, 59.8, 59.5, 60],
    ];
    for (const [clip, at, start, end] of cases) {
      if ((await page.evaluate(() => state.edClip.file_name)) !== clip.name) await openFromLibrary(page, clip);
      await seek(page, at);
      await page.click("#tl-add-text-btn");
      const layers = (await project(page)).textLayers;
      const last = layers[layers.length - 1];
      assert.deepStrictEqual([last.start, last.end], [start, end], clip.name + " at " + at);
    }
  });

  await t.test("a VP9 WebM without a stored length opens with its finite duration", async () => {
    // The browser itself first calls this file infinitely long.
    const first = await page.evaluate((src) => new Promise((resolve) => {
      const v = document.createElement("video");
      v.muted = true;
      v.addEventListener("loadedmetadata", () => { resolve(v.duration); v.removeAttribute("src"); v.load(); }, { once: true });
      v.src = src;
    }), await page.evaluate((p) => convertFileSrc(p), path.join(folder, WEBM10.name)));
    assert.strictEqual(first, Infinity);
    await openFromLibrary(page, WEBM10);
    const p = await project(page);
    assert.ok(Math.abs(p.duration - 10) < 0.15 && p.trimOut === p.duration, JSON.stringify([p.duration, p.trimOut]));
    assert.strictEqual(await page.$eval("#ed-ruler .ed-ruler-tick:last-child", (n) => n.textContent), "0:10");
    await openFromLibrary(page, WEBM3);
    assert.ok(Math.abs((await project(page)).trimOut - 3) < 0.15);
  });

  await t.test("a project whose imported source is gone opens without a request and keeps its edits", async () => {
    const id = "proj_" + Date.now() + "_locl";
    const stored = await page.evaluate((pid) => {
      const p = createBlankEditorProject(null);
      Object.assign(p, { id: pid, name: "Imported edit", sourcePath: "local://gone.mp4", sourceFileName: "gone.mp4",
        duration: 12, trimIn: 1, trimOut: 4, cuts: [2.5],
        textLayers: [{ id: "txt_1_a", text: "KEEP", start: 1.5, end: 3, x: 50, y: 50 }] });
      return JSON.stringify(p);
    }, id);
    await session.app.invoke("save_editor_project", { projectId: id, jsonData: stored });
    await page.click(".rail-btn[data-tab=editor]");
    await page.evaluate(() => loadEditorProjects());
    const card = page.locator("#ed-drafts-grid .ed-hub-card").filter({ hasText: "Imported edit" }).first();
    await card.waitFor({ timeout: 10000 });
    await card.locator("button", { hasText: "Open in Editor" }).click();
    await waitFor(() => page.evaluate(() => state.edProject && state.edProject.name === "Imported edit" && state.editorView === "workspace"), 10000, "the project");
    assert.strictEqual(await page.isVisible("#ed-stage-missing"), true);
    assert.match(await page.textContent("#ed-stage-missing"), /Source not available/);
    assert.strictEqual(await page.textContent("#ed-stage-missing-name"), "gone.mp4");
    assert.strictEqual(await page.evaluate(() => document.getElementById("ed-video").getAttribute("src")), null);
    const p = await project(page);
    assert.deepStrictEqual([p.trimIn, p.trimOut, p.cuts, p.textLayers.map((l) => l.text)], [1, 4, [2.5], ["KEEP"]]);
    assert.deepStrictEqual(await page.$$eval("#ed-lane-text .ed-text-pill", (n) => n.map((x) => x.textContent)), ["KEEP"]);
    session.check(assert);
  });

  await t.test("leaving the workspace or the tab pauses the stage, not while a render records it", async () => {
    await openFromLibrary(page, TEN);
    await page.evaluate(() => { document.getElementById("ed-video").muted = true; });
    const playing = () => page.evaluate(() => !document.getElementById("ed-video").paused);
    // Each play starts at the clip's start: the stage stops by itself at the trim end, and on a busy
    // machine the plays before the last one can add up to the clip's ten seconds.
    const play = async () => {
      await seek(page, 0);
      await page.evaluate(() => document.getElementById("ed-video").play());
      await waitFor(playing, 5000, "playback");
    };
    await play();
    await page.click(".rail-btn[data-tab=library]");
    await waitFor(async () => !(await playing()), 5000, "the pause on leaving the tab");
    await page.evaluate(() => switchTab("editor", { openWorkspace: true }));
    await play();
    await page.click("#ed-back-projects");
    await waitFor(async () => !(await playing()), 5000, "the pause on the hub");
    await page.evaluate(() => switchTab("editor", { openWorkspace: true }));
    await play();
    await page.evaluate(() => { state.edRenderActive = true; });
    await page.click(".rail-btn[data-tab=library]");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.strictEqual(await playing(), true);
    await page.evaluate(() => { state.edRenderActive = false; document.getElementById("ed-video").pause(); });
  });

  await t.test("a workspace with a clip and text", async () => {
    await page.evaluate(() => switchTab("editor", { openWorkspace: true }));
    await seek(page, 2);
    await page.click("#tl-add-text-btn");
    await seek(page, 5);
    await page.click("#tl-split-btn");
    await seek(page, 2.5);
    await session.screenshot(page, "editor-workspace");
    session.check(assert);
  });
});
