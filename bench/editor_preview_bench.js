// The editor's stage preview while a 1080p60 clip plays with a look, a grade, a vignette
// and three text layers: the intervals between the preview's drawn frames (median, 95th
// percentile against the 20 ms goal, longest) and the frames the video dropped
// (getVideoPlaybackQuality), in headless Chromium (the http host) and in WebKitGTK (the
// desktop host on an Xvfb display of its own through xvfb-run, driven through its test
// hook), printed side by side with WebKitGTK's ratio to Chromium. The clip is made by
// ffmpeg once per run. Runs:
//   node bench/editor_preview_bench.js [--browser chromium|webkitgtk|both] [--seconds N]
// One script thread; every wait is bounded.
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, inWebKit, withWebKit } = require("./page_bench.js");

const GOAL_MS = 20;
const SKIPPED = 77; // for ctest: the WebKitGTK part needs xvfb-run

function makeClip(seconds) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edbench-"));
  const out = path.join(dir, "Clip_1080p60_" + Date.now() + ".mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-f", "lavfi", "-i",
    "sine=frequency=330:sample_rate=48000", "-t", String(seconds + 2), "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out]);
  return out;
}

function copyInto(sandbox, clip) {
  const folder = path.join(sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(clip, path.join(folder, path.basename(clip)));
}

// Opens the listed clip in the workspace, grades it, and answers when its video can play.
const SETUP = `(async () => {
  switchTab("editor");
  openClipInEditorWorkspace(state.clips[0]);
  const v = document.getElementById("ed-video");
  const end = Date.now() + 20000;
  while ((!v || v.readyState < 3 || !state.edDuration) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  const p = state.edProject;
  p.filter = { type: "cinematic", strength: 80 };
  p.adjust = Object.assign({}, p.adjust, { contrast: 12, sat: 15, temp: 10, vignette: 60 });
  p.effect = { type: "vignette", intensity: 50 };
  p.textLayers = ["HEADSHOT", "ACE • 1v5", "GG WP"].map((text, i) => ({ id: "bench_" + i, text, start: 0,
    end: state.edDuration, x: 50, y: 20 + 30 * i, fontFamily: TEXT_FONT_OPTIONS[0].family, fontSize: 28 + 8 * i,
    color: "#ffffff", bold: true, shadow: true, bgColor: "#09090b", bgOpacity: i === 1 ? 70 : 0, bgRadius: 8,
    anim: ["fade", "pop", "slideUp"][i] }));
  p.trimIn = 0;
  p.trimOut = state.edDuration;
  renderEditorFrameAt(0);
  return v.readyState;
})()`;

// Plays for the given seconds and answers the drawn frames' times and the video's quality.
const PLAY = (seconds) => `(async () => {
  const v = document.getElementById("ed-video");
  const q0 = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  const stamps = [];
  const draw = renderEditorFrameAt;
  let drawMs = 0;
  renderEditorFrameAt = (t) => { const s = performance.now(); draw(t); drawMs += performance.now() - s; stamps.push(s); };
  v.currentTime = 0;
  toggleEditorPlayback();
  await new Promise((r) => setTimeout(r, ${seconds} * 1000));
  v.pause();
  renderEditorFrameAt = draw;
  const q1 = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return { stamps, drawMs, total: q1 && q0 ? q1.totalVideoFrames - q0.totalVideoFrames : null,
    dropped: q1 && q0 ? q1.droppedVideoFrames - q0.droppedVideoFrames : null };
})()`;

function summary(run) {
  const gaps = [];
  for (let i = 1; i < run.stamps.length; i++) gaps.push(run.stamps[i] - run.stamps[i - 1]);
  gaps.sort((a, b) => a - b);
  const at = (f) => gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * f))] || 0;
  return { frames: run.stamps.length, p50: at(0.5), p95: at(0.95), max: gaps[gaps.length - 1] || 0,
    drawMs: run.drawMs / Math.max(1, run.stamps.length), total: run.total, dropped: run.dropped };
}

function print(name, s, baseline) {
  console.log(name + ": " + s.frames + " preview frames; interval median " + s.p50.toFixed(1) + " ms, p95 " +
    s.p95.toFixed(1) + " ms (" + (s.p95 / GOAL_MS).toFixed(2) + "x the " + GOAL_MS + " ms goal), longest " +
    s.max.toFixed(1) + " ms; frame drawing " + s.drawMs.toFixed(2) + " ms; video frames " + s.total + ", dropped " +
    s.dropped);
  if (baseline) console.log("  ratio to Chromium: p95 " + (s.p95 / Math.max(0.1, baseline.p95)).toFixed(2) +
    "x, frame drawing " + (s.drawMs / Math.max(0.001, baseline.drawMs)).toFixed(2) + "x");
}

async function chromium(clip, seconds) {
  const session = await startSession();
  try {
    copyInto(session.app.sandbox, clip);
    const page = await session.open();
    await waitFor(() => page.evaluate(() => (state.clips || []).length > 0), 15000, "the clip listed");
    await page.evaluate(SETUP);
    const run = await page.evaluate(PLAY(seconds));
    session.check(require("node:assert"));
    return summary(run);
  } finally {
    await session.close();
  }
}

function webkit(clip, seconds) {
  return withWebKit(async (hook) => {
    await waitFor(() => inWebKit(hook, "return typeof state === 'object' && (state.clips || []).length > 0;")
      .catch(() => false), 30000, "the clip listed in WebKitGTK");
    await inWebKit(hook, "return " + SETUP + ";");
    return summary(await inWebKit(hook, "return " + PLAY(seconds) + ";"));
  }, (sandbox) => copyInto(sandbox, clip));
}

async function main() {
  const browser = option("browser", "both");
  const seconds = option("seconds", 6);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const clip = makeClip(seconds);
  try {
    console.log("Editor preview of a 1080p60 clip with a look, a grade, a vignette and 3 text layers, " + seconds + " s:");
    const base = browser === "webkitgtk" ? null : await chromium(clip, seconds);
    if (base) print("Chromium", base, null);
    if (browser === "chromium") return;
    const wk = await webkit(clip, seconds);
    if (wk === null) {
      console.log("WebKitGTK: skipped, xvfb-run is not installed (Debian package xvfb)");
      process.exitCode = SKIPPED;
      return;
    }
    print("WebKitGTK", wk, base);
  } finally {
    fs.rmSync(path.dirname(clip), { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
