// The editor's stage preview while a 1080p60 clip plays, beside a bare page drawing the same
// video into a canvas of the stage's size on every display frame (the canvas alone on a
// black window, the application's own elements hidden meanwhile, as the page's content
// policy admits no script of a frame of its own): the plain stage (what any player costs),
// then with a look, a grade, a vignette and three text layers. Each figure: the frames drawn (the preview's or the bare page's), the intervals
// between them (median, 95th percentile against the 20 ms goal, longest), the time of one
// frame's drawing and the frames the video dropped (getVideoPlaybackQuality). The three run
// in turn, round after round; each figure is the min and the median over the rounds, with
// the load average beside each round; in headless Chromium (the http host) and in WebKitGTK
// (the desktop host on an Xvfb display of its own through xvfb-run, driven through its test
// hook), printed as ratios: the plain stage's frames to the bare page's (goal: at least
// 1/1.25), graded to plain, WebKitGTK to Chromium. The clip is made by ffmpeg once per run.
// Runs:
//   node bench/editor_preview_bench.js [--browser chromium|webkitgtk|both] [--seconds N] [--rounds N]
// One script thread; every wait is bounded.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, inWebKit, withWebKit, skipWebKit, makeClip1080p60, copyIntoClips } = require("./page_bench.js");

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

// The bare page: a canvas of the stage's size alone on a black window (the application's
// own elements are hidden meanwhile) that draws the stage's video (the same file, in a video
// element of its own that is not shown) on every display frame while it plays. BARE(false)
// takes it away; BARE_READY answers when its video can play.
const BARE = (on) => `(() => {
  const old = document.getElementById("ed-bench-bare");
  if (old) {
    old.querySelector("video").removeAttribute("src");
    old.remove();
  }
  document.body.classList.toggle("ed-bench-bare-shown", ${on});
  if (!${on}) return true;
  if (!document.getElementById("ed-bench-bare-style")) {
    const style = document.createElement("style");
    style.id = "ed-bench-bare-style";
    style.textContent = "body.ed-bench-bare-shown > :not(#ed-bench-bare) { display: none !important; }" +
      "#ed-bench-bare { position: fixed; inset: 0; background: #000; } #ed-bench-bare video { display: none; }";
    document.head.appendChild(style);
  }
  const box = document.getElementById("ed-canvas").getBoundingClientRect();
  const bare = document.createElement("div");
  bare.id = "ed-bench-bare";
  const canvas = document.createElement("canvas");
  canvas.width = Math.round(box.width);
  canvas.height = Math.round(box.height);
  const v = document.createElement("video");
  Object.assign(v, { crossOrigin: "anonymous", playsInline: true, preload: "auto", muted: true });
  v.src = document.getElementById("ed-video").currentSrc;
  bare.append(canvas, v);
  document.body.appendChild(bare);
  const ctx = canvas.getContext("2d");
  const draw = () => {
    if (!bare.isConnected) return;
    const run = bare.benchRun;
    if (run && !v.paused && v.readyState >= 2) {
      const s = performance.now();
      ctx.drawImage(v, 0, 0, canvas.width, canvas.height);
      run.drawMs += performance.now() - s;
      run.stamps.push(s);
    }
    requestAnimationFrame(draw);
  };
  requestAnimationFrame(draw);
  return true;
})()`;
const BARE_READY = `(() => {
  const v = document.querySelector("#ed-bench-bare video");
  return !!v && v.readyState >= 3;
})()`;

// Starts playing from the start with every drawn frame timed, on the stage or on the bare
// page; STOP pauses and answers the frames' times, the drawing time and the video's frame
// counts.
const START = (bare) => `(async () => {
  const bare = ${bare} ? document.getElementById("ed-bench-bare") : null;
  const v = bare ? bare.querySelector("video") : document.getElementById("ed-video");
  if (Math.abs(v.currentTime) > 1e-3) await new Promise((r) => { v.addEventListener("seeked", r, { once: true }); v.currentTime = 0; });
  const run = { stamps: [], drawMs: 0, q0: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null, bare: !!bare };
  window.edBenchRun = run;
  if (bare) {
    bare.benchRun = run;
    await v.play();
    return true;
  }
  run.draw = renderEditorFrameAt;
  renderEditorFrameAt = (t) => { const s = performance.now(); run.draw(t); run.drawMs += performance.now() - s; run.stamps.push(s); };
  toggleEditorPlayback();
  return true;
})()`;
const STOP = `(() => {
  const run = window.edBenchRun;
  const bare = document.getElementById("ed-bench-bare");
  const v = run.bare ? bare.querySelector("video") : document.getElementById("ed-video");
  v.pause();
  if (run.bare) bare.benchRun = null;
  else renderEditorFrameAt = run.draw;
  const q1 = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return { stamps: run.stamps, drawMs: run.drawMs, total: q1 && run.q0 ? q1.totalVideoFrames - run.q0.totalVideoFrames : null,
    dropped: q1 && run.q0 ? q1.droppedVideoFrames - run.q0.droppedVideoFrames : null };
})()`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const KINDS = [["bare", "bare canvas page"], ["plain", "plain stage"], ["graded", "graded stage"]];

// The bare page, the plain and the graded stage in one engine, in turn for `rounds` rounds,
// `run(script)` answering a script's value: each kind's summaries, one a round.
async function bareAndStage(name, run, seconds, rounds) {
  await run(OPEN);
  await waitFor(() => run(READY).catch(() => false), 90000, "the clip on the stage");
  const out = { bare: [], plain: [], graded: [] };
  for (let round = 1; round <= rounds; round++) {
    for (const [kind, label] of KINDS) {
      if (kind === "bare") {
        await run(BARE(true));
        await waitFor(() => run(BARE_READY).catch(() => false), 90000, "the clip on the bare page");
      } else {
        await run(GRADE(kind === "graded"));
      }
      await run(START(kind === "bare"));
      await sleep(seconds * 1000);
      const s = summary(await run(STOP));
      if (kind === "bare") await run(BARE(false));
      out[kind].push(s);
      console.log("  " + name + " round " + round + ", " + label + ": " + s.frames + " frames, interval median " +
        s.p50.toFixed(1) + " ms, p95 " + s.p95.toFixed(1) + " ms (load average " + os.loadavg()[0].toFixed(1) + ")");
    }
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

// A figure over the rounds: "min / median" with `digits` decimals.
function spread(list, key, digits) {
  const values = list.map((s) => s[key]).filter((v) => v !== null && v !== undefined);
  if (!values.length) return "n/a";
  return Math.min(...values).toFixed(digits) + " / " + median(values).toFixed(digits);
}

function line(label, list) {
  if (median(list.map((s) => s.frames)) < 2) {
    console.log("  " + label + ": too few frames to time (the engine gave no display frames)");
    return;
  }
  console.log("  " + label + " (min / median): frames " + spread(list, "frames", 0) + "; interval median " +
    spread(list, "p50", 1) + " ms, p95 " + spread(list, "p95", 1) + " ms (goal " + GOAL_MS + " ms), longest " +
    spread(list, "max", 1) + " ms; frame drawing " + spread(list, "drawMs", 2) + " ms; video frames " +
    spread(list, "total", 0) + ", dropped " + spread(list, "dropped", 0));
}

const mid = (list, key) => median(list.map((s) => s[key]));

// One engine's lines: the bare page, the plain and the graded stage, and their ratios.
function print(name, r, baseline) {
  console.log(name + ":");
  for (const [kind, label] of KINDS) line(label.padEnd(16), r[kind]);
  const ratio = (a, b) => (a / Math.max(0.1, b)).toFixed(2) + "x";
  console.log("  plain stage to bare canvas page, frames (medians): " + ratio(mid(r.plain, "frames"), mid(r.bare, "frames")) +
    " (goal: at least 0.80x), p95 interval " + ratio(mid(r.plain, "p95"), mid(r.bare, "p95")));
  console.log("  graded stage to plain stage, frames (medians): " + ratio(mid(r.graded, "frames"), mid(r.plain, "frames")) +
    ", p95 interval " + ratio(mid(r.graded, "p95"), mid(r.plain, "p95")));
  if (baseline) console.log("  ratio to Chromium, graded: p95 " + ratio(mid(r.graded, "p95"), mid(baseline.graded, "p95")) +
    ", frame drawing " + (mid(r.graded, "drawMs") / Math.max(0.001, mid(baseline.graded, "drawMs"))).toFixed(2) + "x");
}

async function chromium(clip, seconds, rounds) {
  const session = await startSession();
  try {
    copyIntoClips(session.app.sandbox, clip);
    const page = await session.open();
    await waitFor(() => page.evaluate(() => (state.clips || []).length > 0), 15000, "the clip listed");
    const result = await bareAndStage("Chromium", (script) => page.evaluate(script), seconds, rounds);
    session.check(require("node:assert"));
    return result;
  } finally {
    await session.close();
  }
}

function webkit(clip, seconds, rounds) {
  return withWebKit(async (hook) => {
    await waitFor(() => inWebKit(hook, "return typeof state === 'object' && (state.clips || []).length > 0;")
      .catch(() => false), 90000, "the clip listed in WebKitGTK");
    return bareAndStage("WebKitGTK", (script) => inWebKit(hook, "return " + script + ";"), seconds, rounds);
  }, (sandbox) => copyIntoClips(sandbox, clip));
}

async function main() {
  const browser = option("browser", "both");
  const seconds = option("seconds", 6);
  const rounds = option("rounds", 3);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const clip = makeClip1080p60(seconds + 2, "edbench");
  try {
    console.log("Editor preview of a 1080p60 clip beside a bare canvas page drawing it, plain and with a look, a grade, " +
      "a vignette and 3 text layers, " + seconds + " s each, " + rounds + " round(s) in turn:");
    const base = browser === "webkitgtk" ? null : await chromium(clip, seconds, rounds);
    if (base) print("Chromium", base, null);
    if (browser === "chromium") return;
    const wk = await webkit(clip, seconds, rounds);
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
