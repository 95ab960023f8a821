// Every picture and the whole sound of a rendered edit, in both engines: headless Chromium on the
// http host, and WebKitGTK in the desktop window on an Xvfb display of its own (driven through its
// test hook; skipped without Xvfb). The source is made by ffmpeg: its pictures carry their
// frame number as a row of black and white blocks (a white block, then the number's bits), and its
// sound clicks once a second. A range of it (10 s), with a text layer and a grade, is rendered
// through the export dialog and read back by ffprobe and ffmpeg: every picture of the file, one
// each 1/30 s, shows the source frame its time names and none is black; the sound's packets are
// 20 ms each, it ends within one of them of the picture, and each click is within 1 ms of its
// place. The page's thread is never held 1 s all through the render (the longest a trivial
// script took to answer from outside is said beside it). One case per row
// of CASES (the source's frame rate, the project's aspect and where the pictures come from: the
// clip's samples through the engine's decoder, or, as where an engine has no decoder for them,
// the stage video sought to each picture; that one in Chromium only).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor, sleep } = require("./fixture.js");
const { soundOnsets, pictureEnd, soundEnd } = require("./media_probe.js");
const { inWebKit, withWebKit, copyIntoClips } = require("../../bench/page_bench.js");

// [what, the source's frames a second, the project's aspect, the pictures sought on the stage, the
// range's seconds (a seek a picture takes Chromium about a third of a second)].
const CASES = [
  ["a 30 fps source at 16:9", 30, "16:9", false, 10],
  ["a 60 fps source at 9:16", 60, "9:16", false, 10],
  ["a 60 fps source at 16:9, sought on the stage", 60, "16:9", true, 3],
];
const ENGINES = ["Chromium", "WebKitGTK"];

// The source: 320 × 180, 12 s; the top BAND rows hold BLOCKS blocks across, the first white, then
// the frame number's bits (lowest first, white for 1), the rest mid grey. A 4 ms click at each
// whole second. The range starts at T_IN.
const W = 320;
const H = 180;
const BAND = 60;
const BLOCKS = 12;
const SOURCE_S = 12;
const T_IN = 0.5;
const FPS = 30;
const CLICKS = Array.from({ length: SOURCE_S - 1 }, (_, i) => i + 1);
const SIZES = { "16:9": [1280, 720], "9:16": [720, 1280] };
// The longest the page's thread may be held while it renders.
const HELD_MS = 1000;

function makeSource(dir, fps) {
  const out = path.join(dir, "Numbered_" + fps + "_" + Date.now() + ".mp4");
  const block = W / BLOCKS;
  const lum = "if(lt(Y," + BAND + "),if(lt(X," + block + "),235,if(bitand(floor(N/pow(2,floor(X/" + block + ")-1)),1),235,16)),128)";
  const clicks = CLICKS.map((c) => "between(t," + c + "," + (c + 0.004) + ")").join("+");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=c=gray:s=" + W + "x" + H + ":r=" + fps + ":d=" + SOURCE_S,
    "-f", "lavfi", "-i", "aevalsrc='if(" + clicks + ",0.9*sin(2*PI*1500*t),0)':s=48000:d=" + SOURCE_S,
    "-vf", "geq=lum='" + lum + "':cb=128:cr=128", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-g", String(fps), "-c:a", "aac", "-shortest", "-y", out]);
  return out;
}

// Page scripts, the same in both engines; each answers at once.
const OPEN = (name) => `(() => {
  const clip = (state.clips || []).find((c) => c.file_name === ${JSON.stringify(name)});
  if (!clip) return false;
  switchTab("editor");
  openClipInEditorWorkspace(clip);
  return true;
})()`;
const READY = (name) => `(() => {
  const v = document.getElementById("ed-video");
  return !!v && v.readyState >= 2 && !!state.edClip && state.edClip.file_name === ${JSON.stringify(name)} &&
    Math.abs(state.edDuration - v.duration) < 0.2 && !_edIsRenderingExport;
})()`;
const SETUP = (aspect, stage, seconds) => `(() => {
  if (${stage} && !window.edTestOpenFrames) {
    window.edTestOpenFrames = edEncOpenFrames;
    edEncOpenFrames = async () => null;
  } else if (!${stage} && window.edTestOpenFrames) {
    edEncOpenFrames = window.edTestOpenFrames;
    delete window.edTestOpenFrames;
  }
  const p = state.edProject;
  p.aspect = ${JSON.stringify(aspect)};
  p.trimIn = ${T_IN};
  p.trimOut = ${T_IN + seconds};
  p.adjust.contrast = 20;
  p.adjust.sat = -30;
  p.adjust.temp = 20;
  p.textLayers = [{ id: "txt_frames", text: "ICE SHOT \\u2713 \\u65e5\\u672c \\ud83c\\udfaf", start: 0, end: ${SOURCE_S}, x: 50,
    y: 85, fontSize: 72, anim: "none", bgOpacity: 50, bgColor: "#101820", bgRadius: 8 }];
  p.exportedPath = null;
  document.querySelectorAll("#toast-area .toast").forEach((t) => t.remove());
  document.getElementById("ed-export-btn").click();
  document.getElementById("ed-exp-name").value = "Frames";
  return document.getElementById("ed-exp-mode").value;
})()`;
// The longest the page's thread was held from now on: the longest gap between two turns of a
// 20 ms timer.
const WATCH_THREAD = `(() => {
  clearInterval(window.edTestHeld && window.edTestHeld.timer);
  const held = window.edTestHeld = { longest: 0, last: performance.now() };
  held.timer = setInterval(() => {
    const now = performance.now();
    held.longest = Math.max(held.longest, now - held.last);
    held.last = now;
  }, 20);
  return true;
})()`;
// The render's end: its file, the longest the page's thread was held and whether the editor's
// audio context was made (the stage never plays here, so only the render could make it), or the
// error toast it showed.
const OUTCOME = `(() => {
  if (state.edProject && state.edProject.exportedPath && !_edIsRenderingExport)
    return { path: state.edProject.exportedPath, held: Math.round(window.edTestHeld.longest), context: !!_edAudioCtx };
  const err = Array.from(document.querySelectorAll("#toast-area .toast.err")).map((t) => t.textContent);
  return err.length && !_edIsRenderingExport ? { error: err.join(" | ") } : null;
})()`;

// Renders the range in an engine (`run(script)` answers a script's value, `press(id)` presses a
// button) and waits for its end, asking every 200 ms; answers the file, the longest the page took
// to answer and the longest its thread was held.
async function render(run, press, clip, aspect, stage, seconds) {
  await run(OPEN(path.basename(clip)));
  await waitFor(() => run(READY(path.basename(clip))).catch(() => false), 30000, "the clip on the stage");
  assert.strictEqual(await run(SETUP(aspect, stage, seconds)), "render");
  let longest = 0;
  await run(WATCH_THREAD);
  await press("ed-exp-start");
  const end = Date.now() + 600000;
  for (;;) {
    const t0 = Date.now();
    const got = await run(OUTCOME);
    longest = Math.max(longest, Date.now() - t0);
    if (got && got.error) throw new Error("the render failed: " + got.error);
    if (got) return { file: got.path, longest, held: got.held, context: got.context };
    if (Date.now() > end) throw new Error("the render gave no outcome in 600 s");
    await sleep(200);
  }
}

// The frame number each picture of `file` (cw × ch, the source fitted inside) shows, null for a
// black one: its blocks read from the decoded grey pixels.
function pictureNumbers(file, cw, ch) {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-i", file, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo",
    "-pix_fmt", "gray", "-"],
    { maxBuffer: 1 << 30 });
  const scale = Math.min(cw / W, ch / H);
  const left = (cw - W * scale) / 2;
  const top = (ch - H * scale) / 2;
  const y = Math.round(top + (BAND / 2) * scale);
  const at = (frame, x) => raw[frame * cw * ch + y * cw + Math.round(left + x * scale)];
  const numbers = [];
  for (let f = 0; f < raw.length / (cw * ch); f++) {
    const block = (b) => at(f, (b + 0.5) * (W / BLOCKS)) > 128;
    const grey = raw[f * cw * ch + Math.round(top + (H - 20) * scale) * cw + Math.round(cw / 2)];
    if (!block(0) || grey < 40) {
      numbers.push(null);
      continue;
    }
    let n = 0;
    for (let b = 1; b < BLOCKS; b++) if (block(b)) n += 2 ** (b - 1);
    numbers.push(n);
  }
  return numbers;
}

// The file's checks; `st` takes a diagnostic line.
// The page's answer from outside goes through the engine's other processes: on two cores beside
// four busy loops and a render's decoding and encoding threads, Chromium's answered 1.1 to 1.9 s
// late and WebKitGTK's up to 7.5 s while the page's own thread was held at most 0.65 s, so only
// the page's thread is held to the bound. WebKitGTK's thread, on two cores shared with four
// process tests, was held up to 3.4 s in 20 s with no render at all (the editor idle with its
// clip), and up to 1.6 s while a render ran: for it that check is a known shortfall (todo).
async function checkFile(st, file, fps, aspect, seconds, { longest, held, context }, heldTodo) {
  const [cw, ch] = SIZES[aspect];
  const video = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
    "-of", "csv=p=0", file], { encoding: "utf8" }).trim().split("\n").map(Number).sort((a, b) => a - b);
  // The sound's packets as the file stores them (its edit list, which cuts the encoder's priming, left out).
  const audio = execFileSync("ffprobe", ["-v", "error", "-ignore_editlist", "1", "-select_streams", "a:0", "-show_entries",
    "packet=duration_time", "-of", "csv=p=0", file], { encoding: "utf8" }).trim().split("\n").map(Number);
  const numbers = pictureNumbers(file, cw, ch);
  const count = Math.round(seconds * FPS);
  const expected = Array.from({ length: count }, (_, i) => Math.floor((T_IN + i / FPS) * fps + 1e-6));
  const wrong = numbers.map((n, i) => [i, n, expected[i]]).filter(([, n, e]) => n !== e);
  const { end: audioEnd } = soundEnd(file);
  const videoEnd = pictureEnd(file);
  const clicks = soundOnsets(file).filter((c) => c < audioEnd - 0.05);
  const heard = CLICKS.filter((c) => c < T_IN + seconds);
  const offsets = clicks.map((c, i) => c - (heard[i] - T_IN));
  st.diagnostic("pictures " + numbers.length + " (" + wrong.length + " wrong, " + numbers.filter((n) => n === null).length +
    " black), audio packets " + audio.length + " of " + [...new Set(audio)].join("/") + " s, video ends " + videoEnd.toFixed(4) +
    " s, audio " + audioEnd.toFixed(4) + " s, click offsets (ms) " + offsets.map((o) => (o * 1000).toFixed(2)).join(" ") +
    ", the page's slowest answer " + longest + " ms, its thread held at most " + held + " ms");
  assert.deepStrictEqual(video.map((t, i) => Math.abs(t - i / FPS) < 1e-3), expected.map(() => true),
    "a picture each 1/30 s: " + video.length + " pictures");
  assert.deepStrictEqual(wrong.slice(0, 10), [], "pictures [index, shown frame (null: black), its time's frame]");
  assert.strictEqual(numbers.length, count, "the pictures decoded");
  assert.deepStrictEqual([...new Set(audio)], [0.02], "audio packets of 20 ms each");
  assert.ok(Math.abs(audioEnd - videoEnd) <= 0.02, "the sound ends with the picture: " + audioEnd + " vs " + videoEnd);
  assert.strictEqual(clicks.length, heard.length, "every click once: " + clicks);
  assert.ok(offsets.every((o) => Math.abs(o) <= 0.001), "each click within 1 ms of its place: " + offsets);
  // Starting an audio context held WebKitGTK's page thread for seconds on a busy machine; a render
  // that encodes itself plays nothing.
  assert.strictEqual(context, false, "the render made no audio context");
  await st.test("the page's thread is never held " + HELD_MS + " ms", { todo: heldTodo },
    () => assert.ok(held < HELD_MS, held + " ms"));
}

async function inChromium(t, sources) {
  const session = await startSession();
  t.after(() => session.close());
  for (const file of Object.values(sources)) copyIntoClips(session.app.sandbox, file);
  const page = await session.open();
  await waitFor(() => page.evaluate((n) => (state.clips || []).length >= n, Object.keys(sources).length), 20000,
    "the clips listed");
  for (const [what, fps, aspect, stage, seconds] of CASES) {
    await t.test(what, async (st) => {
      const { file, ...answered } = await render((s) => page.evaluate(s), (id) => page.click("#" + id), sources[fps], aspect,
        stage, seconds);
      await checkFile(st, file, fps, aspect, seconds, answered, false);
    });
  }
  session.check(assert);
}

async function inWebKitGtk(t, sources) {
  const ran = await withWebKit(async (hook) => {
    const run = (script) => inWebKit(hook, "return " + script + ";");
    await waitFor(() => run("typeof state === 'object' && (state.clips || []).length >= " + Object.keys(sources).length)
      .catch(() => false), 30000, "the clips listed in WebKitGTK");
    for (const [what, fps, aspect, stage, seconds] of CASES.filter((c) => !c[3])) {
      await t.test(what, async (st) => {
        const { file, ...answered } = await render(run,
          (id) => run(`(document.getElementById(${JSON.stringify(id)}).click(), true)`), sources[fps], aspect, stage, seconds);
        await checkFile(st, file, fps, aspect, seconds, answered,
          "WebKitGTK's page thread is held for seconds on a busy machine, also with no render running");
      });
    }
    return true;
  }, (sandbox) => {
    for (const file of Object.values(sources)) copyIntoClips(sandbox, file);
  });
  if (ran === null) t.skip("Xvfb is not installed (Debian package xvfb)");
}

test("a rendered edit holds every picture of its range and its whole sound", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edframes-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const sources = {};
  for (const [, fps] of CASES) sources[fps] = sources[fps] || makeSource(dir, fps);
  for (const engine of ENGINES) {
    await t.test(engine, (et) => (engine === "Chromium" ? inChromium(et, sources) : inWebKitGtk(et, sources)));
  }
});
