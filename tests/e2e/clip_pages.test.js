// The clip pages against the real back end, with two dozen ffmpeg-made clips in the clips
// folder: the editor's media bin keeps its cards and posters across redraws and searches
// and holds videos only for cards near the view; the editor's keys work after a drawer
// slider or switch was touched (a text field still takes them); and sharing a clip while no
// host takes the connection shows the upload at work and fails within seconds.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { startSession, waitFor } = require("./fixture.js");

const CLIP_COUNT = 24;
const CLIP_NAMES = Array.from({ length: CLIP_COUNT }, (_, i) => "Bin_" + String(i).padStart(2, "0") + ".mp4");

const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-binclips-"));
  const out = path.join(dir, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "4",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an", "-y", out]);
  return out;
})();

// Three 127.0.0.1 listeners that never accept, their queues filled: no connection to them is
// ever answered. A small python program holds them (node accepts every connection itself).
async function stalledHosts() {
  const child = spawn("python3", ["-c", [
    "import socket, sys, time",
    "held = []",
    "for _ in range(3):",
    "    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(0); held.append(s)",
    "    for _ in range(4):",
    "        c = socket.socket(); c.setblocking(False)",
    "        try: c.connect(s.getsockname())",
    "        except BlockingIOError: pass",
    "        held.append(c)",
    "    print(s.getsockname()[1], flush=True)",
    "time.sleep(3600)",
  ].join("\n")], { stdio: ["ignore", "pipe", "inherit"] });
  const ports = [];
  for await (const line of readline.createInterface({ input: child.stdout })) {
    ports.push(Number(line));
    if (ports.length === 3) break;
  }
  return { bases: ports.map((p) => "http://127.0.0.1:" + p), stop: () => child.kill() };
}

test("the clip pages", async (t) => {
  const hosts = await stalledHosts();
  t.after(() => hosts.stop());
  const session = await startSession({ env: {
    ORVEX_SHARE_HOST_A: hosts.bases[0], ORVEX_SHARE_HOST_B: hosts.bases[1], ORVEX_SHARE_HOST_C: hosts.bases[2],
    ORVEX_SHARE_CONNECT_SECS: "1",
  } });
  t.after(() => session.close());
  const folder = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fs.mkdirSync(folder, { recursive: true });
  for (const name of CLIP_NAMES) fs.copyFileSync(made, path.join(folder, name));
  const page = await session.open();
  // Counts the videos put into the editor's media bin.
  await page.evaluate(() => {
    window.__videosMade = 0;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const node of r.addedNodes) {
          if (node.nodeType !== 1) continue;
          window.__videosMade += (node.tagName === "VIDEO" ? 1 : 0) + node.querySelectorAll("video").length;
        }
      }
    }).observe(document.getElementById("ed-media-grid"), { childList: true, subtree: true });
  });
  await page.click(".rail-btn[data-tab=library]");
  await waitFor(() => page.evaluate((n) => state.clips.length === n, CLIP_COUNT), 15000, "the clips listed");

  await t.test("sharing while no host takes the connection", async () => {
    const button = page.locator("#clip-grid .clip-card .clip-share").first();
    await button.click();
    const busy = () => button.evaluate((b) => ({
      text: b.textContent, disabled: b.disabled, ariaBusy: b.getAttribute("aria-busy"),
      moving: b.getAnimations().some((a) => a.playState === "running"),
    }));
    assert.deepStrictEqual(await busy(), { text: "Uploading...", disabled: true, ariaBusy: "true", moving: true });
    await session.screenshot(page, "share-uploading");
    // Three hosts with a second each to take the connection: the failure comes in seconds.
    const toast = await waitFor(() => page.$$eval(".toast", (n) => n.map((x) => x.textContent).find((x) => /Upload failed/.test(x))),
      60000, "the upload's failure");
    assert.strictEqual(toast, "Upload failed — check your internet connection and try again");
    await waitFor(async () => (await busy()).text === "Upload", 5000, "the button back");
    assert.deepStrictEqual(await busy(), { text: "Upload", disabled: false, ariaBusy: "false", moving: false });
  });

  await page.evaluate(() => openClipInEditorWorkspace(state.clips.find((c) => c.file_name === "Bin_05.mp4")));
  await waitFor(() => page.evaluate(() => state.edDuration > 3.5), 20000, "the clip on the stage");
  await page.evaluate(() => switchEditorStudioTool("media"));

  await t.test("the media bin keeps its cards and decodes only near the view", async () => {
    // Cards near the drawer's view (the thumbnails' margin included) and those further down.
    const layout = () => page.evaluate(() => {
      const view = document.getElementById("ed-asset-media").getBoundingClientRect();
      const items = Array.from(document.querySelectorAll("#ed-media-grid .ed-media-item"));
      const near = items.filter((i) => i.getBoundingClientRect().top < view.bottom + 240);
      return {
        items: items.length, near: near.length,
        postersNear: near.filter((i) => !i.querySelector(".thumb-poster").hidden).length,
        videos: document.querySelectorAll("#ed-media-grid video").length,
      };
    });
    const settled = await waitFor(async () => {
      const l = await layout();
      return l.postersNear === l.near && l.videos === 0 ? l : null;
    }, 60000, "the posters near the view drawn and their videos let go");
    assert.strictEqual(settled.items, CLIP_COUNT);
    assert.ok(settled.near < CLIP_COUNT, "some cards lie beyond the view: " + JSON.stringify(settled));
    const madeBefore = await page.evaluate(() => window.__videosMade);
    assert.ok(madeBefore <= settled.near, "videos only for cards near the view: " + madeBefore + " for " + settled.near);
    const cards = await page.$$eval("#ed-media-grid .ed-media-item", (n) => { window.__binCards = n; return n.length; });
    await page.focus("#ed-media-search");
    for (const key of ["b", "i", "n", "_"]) await page.keyboard.press(key);
    await page.keyboard.press("Backspace");
    assert.deepStrictEqual(await page.evaluate(() => ({
      made: window.__videosMade,
      same: Array.from(document.querySelectorAll("#ed-media-grid .ed-media-item")).every((n, i) => n === window.__binCards[i]),
    })), { made: madeBefore, same: true }, "search keystrokes put no video in and keep the cards (" + cards + ")");
    await page.fill("#ed-media-search", "");
  });

  await t.test("the editor's keys after a drawer slider or switch", async () => {
    const seekTo = (time) => page.evaluate((to) => new Promise((resolve) => {
      const video = document.getElementById("ed-video");
      video.pause();
      video.addEventListener("seeked", () => resolve(), { once: true });
      video.currentTime = to;
    }), time);
    const facts = () => page.evaluate(() => ({
      paused: document.getElementById("ed-video").paused,
      cuts: state.edProject.cuts.length,
      texts: state.edProject.textLayers.length,
    }));
    // [label, drawer tool, control clicked before the keys]
    const CONTROLS = [
      ["a slider", "audio", "#ed-vol"],
      ["a switch", "audio", "#ed-audio-mute-chk"],
      ["a colour slider", "adjust", "#ed-sat"],
    ];
    const outcomes = [];
    for (const [label, tool, selector] of CONTROLS) {
      await page.evaluate(() => { state.edProject.cuts = []; state.edProject.textLayers = []; renderEditorTimeline(); });
      await seekTo(1.5);
      await page.evaluate((t) => switchEditorStudioTool(t), tool);
      await page.click(selector);
      const checked = await page.$eval(selector, (n) => n.checked);
      const before = await facts();
      await page.keyboard.press("b");
      await page.keyboard.press("Space");
      await waitFor(async () => !(await facts()).paused, 30000, label + ": playing").catch(() => {});
      const played = await facts();
      const kept = (await page.$eval(selector, (n) => n.checked)) === checked;
      await page.evaluate(() => document.getElementById("ed-video").pause());
      await page.evaluate(() => addEditorTextLayer());
      await page.evaluate((t) => switchEditorStudioTool(t), tool);
      await page.click(selector);
      await page.keyboard.press("Delete");
      const after = await facts();
      outcomes.push([label, played.cuts - before.cuts, played.paused, after.texts, kept]);
    }
    assert.deepStrictEqual(outcomes, CONTROLS.map(([label]) => [label, 1, false, 0, true]),
      "[control, splits by B, paused after Space, text layers after Delete, switch unchanged]");

    // A text field keeps its keys.
    await page.evaluate(() => { state.edProject.cuts = []; renderEditorTimeline(); switchEditorStudioTool("media"); });
    await seekTo(1.5);
    await page.focus("#ed-media-search");
    await page.keyboard.press("b");
    assert.deepStrictEqual([await page.inputValue("#ed-media-search"), (await facts()).cuts], ["b", 0]);
    await page.fill("#ed-media-search", "");
  });
  session.check(assert);
});
