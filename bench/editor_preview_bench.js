// The editor's stage preview while a 1080p60 clip plays, beside a bare page of its own: the
// same file in a video element of the stage's size alone on a black page, shown as the stage
// shows its video (an element the browser's compositor draws, scaled to fit; the stage draws
// no frame into a canvas), with a display-frame loop that does nothing but time itself. The
// bare page comes from a plain libsoup static file server (static_file_peer), in a window of
// the same headless Chromium as the application's page. Measured: the plain stage (what any
// player costs), then with a look, a grade, a vignette and three text layers, and the bare
// page. Each figure: the display frames of the page's loop, the intervals between them
// (median, 95th percentile against the 20 ms goal, longest), the time of the stage's drawing
// in a frame, the frames the video decoded and dropped (getVideoPlaybackQuality) and those
// the browser presented (requestVideoFrameCallback). Each round runs the three once, the
// first rotating, the one measured in front; printed per round with the load average, then
// each figure's min and median and the ratios paired by round (min and median): the plain
// stage's to the bare page's (frames, goal: at least 0.80x; p95 interval; frames presented),
// graded to plain. In WebKitGTK (the desktop host on an Xvfb display of its own,
// driven through its test hook) the plain and graded stages run the same way,
// beside Chromium's as a ratio: the desktop host shows only the application's pages, and a
// frame in them would share the page's thread and timers, so the bare page is Chromium's
// alone. The clip is made by ffmpeg once per run.
// Runs:
//   node bench/editor_preview_bench.js [--browser chromium|webkitgtk|both] [--seconds N] [--rounds N]
// Needs static_file_peer from the build ($ORVEX_BUILD_DIR, else build/). One script thread;
// every wait is bounded.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, inWebKit, withWebKit, skipWebKit, makeClip1080p60, copyIntoClips, startStaticPeer } =
  require("./page_bench.js");

const GOAL_MS = 20;
const BARE_PAGE = "bare.html";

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

// A page's counter of the video frames the browser presented (requestVideoFrameCallback's
// presentedFrames, which also counts those between two callbacks): countPresented(video)
// starts it and answers a function that stops it and answers the count, null in an engine
// without the callback.
const PRESENTED = `function countPresented(v) {
  if (!v.requestVideoFrameCallback) return () => null;
  let first = null;
  let last = null;
  const seen = (now, meta) => {
    if (first === null) first = meta.presentedFrames;
    last = meta.presentedFrames;
    handle = v.requestVideoFrameCallback(seen);
  };
  let handle = v.requestVideoFrameCallback(seen);
  return () => {
    v.cancelVideoFrameCallback(handle);
    return first === null ? 0 : last - first + 1;
  };
}`;

// The bare page, served with the clip: the video alone in an element of the size given in
// its query on a black page, shown as the stage shows it (the browser's compositor draws its
// frames, scaled to fit), and a display-frame loop that only times itself while a run is on,
// as the stage's loop times its drawing. benchStart() plays it from the start; benchStop()
// pauses it and answers what STOP answers for the stage.
const BARE_HTML = `<!doctype html><title>bare</title>
<style>html, body { margin: 0; background: #000; overflow: hidden; } video { display: block; object-fit: contain; }</style>
<video muted playsinline preload="auto"></video>
<script>
const query = new URLSearchParams(location.search);
const v = document.querySelector("video");
v.style.width = query.get("width") + "px";
v.style.height = query.get("height") + "px";
v.src = query.get("clip");
let run = null;
const frame = () => {
  if (!run) return;
  if (!v.paused) run.stamps.push(performance.now());
  requestAnimationFrame(frame);
};
${PRESENTED}
window.benchReady = () => v.readyState >= 3;
window.benchStart = async () => {
  if (Math.abs(v.currentTime) > 1e-3) await new Promise((r) => { v.addEventListener("seeked", r, { once: true }); v.currentTime = 0; });
  run = { stamps: [], q0: v.getVideoPlaybackQuality(), presented: countPresented(v) };
  await v.play();
  requestAnimationFrame(frame);
  return true;
};
window.benchStop = () => {
  v.pause();
  const q1 = v.getVideoPlaybackQuality();
  const done = run;
  run = null;
  return { stamps: done.stamps, drawMs: null, total: q1.totalVideoFrames - done.q0.totalVideoFrames,
    dropped: q1.droppedVideoFrames - done.q0.droppedVideoFrames, presented: done.presented() };
};
</script>`;
const STAGE_BOX = `(() => {
  const box = document.getElementById("ed-canvas").getBoundingClientRect();
  return { width: Math.round(box.width), height: Math.round(box.height) };
})()`;

// Starts the stage playing from the start with every drawn frame timed; STOP pauses it and
// answers the frames' times, the drawing time and the video's frame counts.
const START = `(async () => {
  ${PRESENTED}
  const v = document.getElementById("ed-video");
  if (Math.abs(v.currentTime) > 1e-3) await new Promise((r) => { v.addEventListener("seeked", r, { once: true }); v.currentTime = 0; });
  const run = { stamps: [], drawMs: 0, q0: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null,
    presented: countPresented(v) };
  window.edBenchRun = run;
  run.draw = renderEditorFrameAt;
  renderEditorFrameAt = (t) => { const s = performance.now(); run.draw(t); run.drawMs += performance.now() - s; run.stamps.push(s); };
  toggleEditorPlayback();
  return true;
})()`;
const STOP = `(() => {
  const run = window.edBenchRun;
  const v = document.getElementById("ed-video");
  v.pause();
  renderEditorFrameAt = run.draw;
  const q1 = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return { stamps: run.stamps, drawMs: run.drawMs, total: q1 && run.q0 ? q1.totalVideoFrames - run.q0.totalVideoFrames : null,
    dropped: q1 && run.q0 ? q1.droppedVideoFrames - run.q0.droppedVideoFrames : null, presented: run.presented() };
})()`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const LABELS = { bare: "bare video page", plain: "plain stage", graded: "graded stage" };

// Opens the listed clip on the stage of the page where `stage` runs scripts, and waits until
// it can play.
async function openStage(stage) {
  await stage(OPEN);
  await waitFor(() => stage(READY).catch(() => false), 90000, "the clip on the stage");
}

// The kinds of one engine in turn for `rounds` rounds, the first rotating each round; `stage`
// runs a script in the application's page, `bare` (absent in WebKitGTK) in the bare page.
// Each kind's summaries, one a round.
async function rounds(name, stage, bare, seconds, count) {
  const kinds = bare ? ["bare", "plain", "graded"] : ["plain", "graded"];
  if (bare) await waitFor(() => bare.ready(), 90000, "the clip on the bare page");
  const out = { bare: [], plain: [], graded: [] };
  for (let round = 0; round < count; round++) {
    for (let i = 0; i < kinds.length; i++) {
      const kind = kinds[(i + round) % kinds.length];
      let s;
      // The side measured is the window in front: the browser draws a window behind at
      // about one frame a second.
      await (kind === "bare" ? bare : stage).front();
      if (kind === "bare") {
        await bare.start();
        await sleep(seconds * 1000);
        s = summary(await bare.stop());
      } else {
        await stage(GRADE(kind === "graded"));
        await stage(START);
        await sleep(seconds * 1000);
        s = summary(await stage(STOP));
      }
      out[kind].push(s);
      const ms = (v) => (v === null ? "n/a" : v.toFixed(1) + " ms");
      console.log("  " + name + " round " + (round + 1) + ", " + LABELS[kind] + ": " + s.frames + " frames, interval median " +
        ms(s.p50) + ", p95 " + ms(s.p95) + ", video frames presented " + s.presented + " (load average " +
        os.loadavg()[0].toFixed(1) + ")");
    }
    const ratios = (a, b) => ["frames", "presented"].map((key) => {
      const r = ratio(out[a][round], out[b][round], key);
      return key + " " + (r === null ? "n/a" : r.toFixed(2) + "x");
    }).join(", ");
    console.log("  " + name + " round " + (round + 1) + (bare ? ": plain to bare " + ratios("plain", "bare") + ";" : ":") +
      " graded to plain " + ratios("graded", "plain"));
  }
  return out;
}

// A run's figures; the intervals are null where fewer than two frames came (no interval to
// time), so that no ratio is taken of a missing figure.
function summary(run) {
  const gaps = [];
  for (let i = 1; i < run.stamps.length; i++) gaps.push(run.stamps[i] - run.stamps[i - 1]);
  gaps.sort((a, b) => a - b);
  const at = (f) => (gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * f))] : null);
  return { frames: run.stamps.length, p50: at(0.5), p95: at(0.95), max: at(1),
    drawMs: run.drawMs === null ? null : run.drawMs / Math.max(1, run.stamps.length), total: run.total, dropped: run.dropped,
    presented: run.presented };
}

// A figure over the rounds: "min / median" with `digits` decimals and `unit` after them, or
// "n/a" where no round has it.
function spread(values, digits, unit = "") {
  values = values.filter((v) => v !== null && v !== undefined && Number.isFinite(v));
  if (!values.length) return "n/a";
  return Math.min(...values).toFixed(digits) + " / " + median(values).toFixed(digits) + unit;
}
const of = (list, key) => list.map((s) => s[key]);

function line(label, list) {
  if (median(of(list, "frames")) < 2) {
    console.log("  " + label + ": too few frames to time (the engine gave no display frames)");
    return;
  }
  console.log("  " + label + " (min / median): frames " + spread(of(list, "frames"), 0) + "; interval median " +
    spread(of(list, "p50"), 1, " ms") + ", p95 " + spread(of(list, "p95"), 1, " ms") + " (goal " + GOAL_MS + " ms), longest " +
    spread(of(list, "max"), 1, " ms") + "; frame drawing " + spread(of(list, "drawMs"), 2, " ms") + "; video frames " +
    spread(of(list, "total"), 0) + ", dropped " + spread(of(list, "dropped"), 0) + ", presented " + spread(of(list, "presented"), 0));
}

// Summary `a` over summary `b` for `key`, null where either has no such figure or `b`'s is 0.
const ratio = (a, b, key) => (a[key] === null || b[key] === null || !(b[key] > 0) ? null : a[key] / b[key]);
// `a` over `b` round by round for `key`: "min / median" of the ratios (a round where either
// side has no such figure is left out).
const paired = (a, b, key) => spread(a.map((s, i) => ratio(s, b[i], key)), 2, "x");

// One engine's lines: each kind, and the ratios paired by round.
function print(name, r, baseline) {
  console.log(name + " (load average " + os.loadavg().map((l) => l.toFixed(2)).join(" ") + "):");
  for (const kind of ["bare", "plain", "graded"]) if (r[kind].length) line(LABELS[kind].padEnd(16), r[kind]);
  if (r.bare.length)
    console.log("  plain stage to bare video page, paired by round (min / median): frames " + paired(r.plain, r.bare, "frames") +
      " (goal: at least 0.80x), p95 interval " + paired(r.plain, r.bare, "p95") + ", video frames presented " +
      paired(r.plain, r.bare, "presented"));
  console.log("  graded stage to plain stage, paired by round (min / median): frames " + paired(r.graded, r.plain, "frames") +
    ", p95 interval " + paired(r.graded, r.plain, "p95") + ", video frames presented " + paired(r.graded, r.plain, "presented"));
  if (!baseline) return;
  const middle = (list, key) => {
    const values = of(list, key).filter((v) => v !== null);
    return values.length ? median(values) : null;
  };
  const toChromium = (key) => {
    const value = ratio({ [key]: middle(r.graded, key) }, { [key]: middle(baseline.graded, key) }, key);
    return value === null ? "n/a" : value.toFixed(2) + "x";
  };
  console.log("  ratio to Chromium, graded (medians): p95 " + toChromium("p95") + ", frame drawing " + toChromium("drawMs"));
}

// The bare page in a window of the session's browser, its clip and page from `peer`, its
// video of the stage's size.
async function openBare(session, peer, clip, box) {
  const page = await session.context.newPage();
  await page.goto(peer.url + BARE_PAGE + "?width=" + box.width + "&height=" + box.height + "&clip=" +
    encodeURIComponent(peer.url + path.basename(clip)));
  return {
    front: () => page.bringToFront(),
    ready: () => page.evaluate("benchReady()"),
    start: () => page.evaluate("benchStart()"),
    stop: () => page.evaluate("benchStop()"),
  };
}

async function chromium(clip, seconds, count, peer) {
  const session = await startSession();
  try {
    copyIntoClips(session.app.sandbox, clip);
    const page = await session.open();
    await waitFor(() => page.evaluate(() => (state.clips || []).length > 0), 15000, "the clip listed");
    const stage = (script) => page.evaluate(script);
    stage.front = () => page.bringToFront();
    await openStage(stage);
    const bare = await openBare(session, peer, clip, await stage(STAGE_BOX));
    const result = await rounds("Chromium", stage, bare, seconds, count);
    session.check(require("node:assert"));
    return result;
  } finally {
    await session.close();
  }
}

function webkit(clip, seconds, count) {
  return withWebKit(async (hook) => {
    await waitFor(() => inWebKit(hook, "return typeof state === 'object' && (state.clips || []).length > 0;")
      .catch(() => false), 90000, "the clip listed in WebKitGTK");
    const stage = (script) => inWebKit(hook, "return " + script + ";");
    stage.front = async () => {};
    await openStage(stage);
    return rounds("WebKitGTK", stage, null, seconds, count);
  }, (sandbox) => copyIntoClips(sandbox, clip));
}

async function main() {
  const browser = option("browser", "both");
  const seconds = option("seconds", 6);
  const count = option("rounds", 5);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const clip = makeClip1080p60(seconds + 2, "edbench");
  fs.writeFileSync(path.join(path.dirname(clip), BARE_PAGE), BARE_HTML);
  const peer = await startStaticPeer(path.dirname(clip));
  try {
    console.log("Editor preview of a 1080p60 clip beside a bare page showing it, plain and with a look, a grade, " +
      "a vignette and 3 text layers, " + seconds + " s each, " + count + " round(s), the first rotating (load average " +
      os.loadavg().map((l) => l.toFixed(2)).join(" ") + "):");
    const base = browser === "webkitgtk" ? null : await chromium(clip, seconds, count, peer);
    if (base) print("Chromium", base, null);
    if (browser === "chromium") return;
    const wk = await webkit(clip, seconds, count);
    if (wk === null) return skipWebKit();
    print("WebKitGTK", wk, base);
  } finally {
    await peer.close();
    fs.rmSync(path.dirname(clip), { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
