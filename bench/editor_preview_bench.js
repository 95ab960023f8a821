// The editor's stage preview while a 1080p60 clip plays, first plain (what any player
// costs) and then with a look, a grade, a vignette and three text layers: the intervals
// between the preview's drawn frames (median, 95th percentile against the 20 ms goal,
// longest), the time of one frame's drawing, and the frames the video dropped
// (getVideoPlaybackQuality), in headless Chromium (the http host) and in WebKitGTK (the
// desktop host on an Xvfb display of its own through xvfb-run, driven through its test
// hook), printed as ratios: graded to plain, WebKitGTK to Chromium. The clip is made by
// ffmpeg once per run. Runs:
//   node bench/editor_preview_bench.js [--browser chromium|webkitgtk|both] [--seconds N]
// One script thread; every wait is bounded.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { startSession, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, inWebKit, withWebKit, skipWebKit, makeClip1080p60, copyIntoClips } = require("./page_bench.js");

const GOAL_MS = 20;

// Opens the listed clip in the workspace; READY answers when its video can play.
const OPEN = `(() => {
  switchTab("editor");
  openClipInEditorWorkspace(state.clips[0]);
  return true;
})()`;
const READY = `(() => {
  const v = document.getElementById("ed-video");
  return !!v && v.readyState >= 3 && state.edDuration > 0;
})()`;

// Grades the project (a look, a grade, a vignette and three text layers), or takes it all off.
const GRADE = (on) => `(() => {
  const p = state.edProject;
  p.filter = { type: ${on} ? "cinematic" : "none", strength: 80 };
  p.adjust = { temp: ${on} ? 10 : 0, tint: 0, sat: ${on} ? 15 : 0, bright: 0, contrast: ${on} ? 12 : 0, highlights: 0,
    shadows: 0, vignette: ${on} ? 60 : 0, blur: 0 };
  p.effect = { type: ${on} ? "vignette" : "none", intensity: 50 };
  p.textLayers = ${on} ? ["HEADSHOT", "ACE • 1v5", "GG WP"].map((text, i) => ({ id: "bench_" + i, text, start: 0,
    end: state.edDuration, x: 50, y: 20 + 30 * i, fontFamily: TEXT_FONT_OPTIONS[0].family, fontSize: 28 + 8 * i,
    color: "#ffffff", bold: true, shadow: true, bgColor: "#09090b", bgOpacity: i === 1 ? 70 : 0, bgRadius: 8,
    anim: ["fade", "pop", "slideUp"][i] })) : [];
  p.trimIn = 0;
  p.trimOut = state.edDuration;
  renderEditorFrameAt(0);
  return true;
})()`;

// Starts playing from the start with every drawn frame timed; STOP pauses and answers the
// frames' times, the drawing time and the video's frame counts.
const START = `(async () => {
  const v = document.getElementById("ed-video");
  if (Math.abs(v.currentTime) > 1e-3) await new Promise((r) => { v.addEventListener("seeked", r, { once: true }); v.currentTime = 0; });
  const run = { stamps: [], drawMs: 0, q0: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null, draw: renderEditorFrameAt };
  window.edBenchRun = run;
  renderEditorFrameAt = (t) => { const s = performance.now(); run.draw(t); run.drawMs += performance.now() - s; run.stamps.push(s); };
  toggleEditorPlayback();
  return true;
})()`;
const STOP = `(() => {
  const v = document.getElementById("ed-video");
  const run = window.edBenchRun;
  v.pause();
  renderEditorFrameAt = run.draw;
  const q1 = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return { stamps: run.stamps, drawMs: run.drawMs, total: q1 && run.q0 ? q1.totalVideoFrames - run.q0.totalVideoFrames : null,
    dropped: q1 && run.q0 ? q1.droppedVideoFrames - run.q0.droppedVideoFrames : null };
})()`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The plain and the graded preview in one engine, `run(script)` answering a script's value.
async function plainAndGraded(run, seconds) {
  await run(OPEN);
  await waitFor(() => run(READY).catch(() => false), 30000, "the clip on the stage");
  const out = {};
  for (const graded of [false, true]) {
    await run(GRADE(graded));
    await run(START);
    await sleep(seconds * 1000);
    out[graded ? "graded" : "plain"] = summary(await run(STOP));
  }
  return out;
}

function summary(run) {
  const gaps = [];
  for (let i = 1; i < run.stamps.length; i++) gaps.push(run.stamps[i] - run.stamps[i - 1]);
  gaps.sort((a, b) => a - b);
  const at = (f) => gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * f))] || 0;
  return { frames: run.stamps.length, p50: at(0.5), p95: at(0.95), max: gaps[gaps.length - 1] || 0,
    drawMs: run.drawMs / Math.max(1, run.stamps.length), total: run.total, dropped: run.dropped };
}

function line(name, s) {
  if (s.frames < 2) {
    console.log("  " + name + ": " + s.frames + " preview frame(s): too few to time (the engine gave no display frames)");
    return;
  }
  console.log("  " + name + ": " + s.frames + " preview frames; interval median " + s.p50.toFixed(1) + " ms, p95 " +
    s.p95.toFixed(1) + " ms (" + (s.p95 / GOAL_MS).toFixed(2) + "x the " + GOAL_MS + " ms goal), longest " +
    s.max.toFixed(1) + " ms; frame drawing " + s.drawMs.toFixed(2) + " ms; video frames " + s.total + ", dropped " +
    s.dropped);
}

// One engine's lines: the plain stage (what a plain player costs) and the graded one.
function print(name, r, baseline) {
  console.log(name + ":");
  line("plain ", r.plain);
  line("graded", r.graded);
  if (r.plain.frames < 2 || r.graded.frames < 2) return;
  console.log("  graded p95 to plain p95: " + (r.graded.p95 / Math.max(0.1, r.plain.p95)).toFixed(2) + "x");
  if (baseline && baseline.graded.frames >= 2) console.log("  ratio to Chromium, graded: p95 " + (r.graded.p95 / Math.max(0.1, baseline.graded.p95)).toFixed(2) +
    "x, frame drawing " + (r.graded.drawMs / Math.max(0.001, baseline.graded.drawMs)).toFixed(2) + "x");
}

async function chromium(clip, seconds) {
  const session = await startSession();
  try {
    copyIntoClips(session.app.sandbox, clip);
    const page = await session.open();
    await waitFor(() => page.evaluate(() => (state.clips || []).length > 0), 15000, "the clip listed");
    const result = await plainAndGraded((script) => page.evaluate(script), seconds);
    session.check(require("node:assert"));
    return result;
  } finally {
    await session.close();
  }
}

function webkit(clip, seconds) {
  return withWebKit(async (hook) => {
    await waitFor(() => inWebKit(hook, "return typeof state === 'object' && (state.clips || []).length > 0;")
      .catch(() => false), 30000, "the clip listed in WebKitGTK");
    return plainAndGraded((script) => inWebKit(hook, "return " + script + ";"), seconds);
  }, (sandbox) => copyIntoClips(sandbox, clip));
}

async function main() {
  const browser = option("browser", "both");
  const seconds = option("seconds", 6);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const clip = makeClip1080p60(seconds + 2, "edbench");
  try {
    console.log("Editor preview of a 1080p60 clip, plain and with a look, a grade, a vignette and 3 text layers, " +
      seconds + " s each:");
    const base = browser === "webkitgtk" ? null : await chromium(clip, seconds);
    if (base) print("Chromium", base, null);
    if (browser === "chromium") return;
    const wk = await webkit(clip, seconds);
    if (wk === null) {
      return skipWebKit();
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
