// The editor's composited render and the hand-over of its bytes to the back end.
// 1. A render of a 1080p60 library clip's first N seconds, once plain and once composited
//    (a look and a text layer with a backdrop): its real-time factor (the render's wall
//    time, drawing, encoding and saving, ÷ the output's span; the drawing alone beside it)
//    and the frames of the written file (ffprobe -count_frames) against 30 per second, in
//    headless Chromium (the http host) and in WebKitGTK (the desktop host on an Xvfb
//    display of its own, driven through its test hook), with the ratio
//    WebKitGTK to Chromium; after each render, ffmpeg doing the same job on the same clip
//    (decode, scale to 1280 × 720 at 30 per second, the grade and the text for the composited
//    one, H.264 and Opus, one thread each for decoding, filtering and encoding), its wall
//    time, its frames and the render's time to ffmpeg's. An engine that cannot render
//    prints the export's own error toast as "not available: ..." and the run goes on.
// 2. `save_rendered_edit` with M MB of bytes made in the page (a Uint8Array, not a real
//    render), from the call to its answer, beside the peer a user would pick: curl POSTing
//    the same bytes to a trivial local server that writes them to a file (a socket between
//    two processes and a file written under a temporary name and renamed, as the back end
//    does), the two sides in turn, printed as the ratio and MB/s (minimum and median of R
//    rounds each).
// The application runs without the invocation log (ORVEX_INVOCATION_LOG unset), checked
// through its test endpoint. The CPUs the bench may use (run it under `taskset -c 0,1` for two)
// and the load average are printed first. Runs:
//   node bench/editor_render_bench.js [--browser chromium|webkitgtk|both] [--seconds N]
//                                     [--mb M] [--rounds R]
// One script thread; every wait is bounded.
"use strict";

const { execFileSync, spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor, sleep } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, inWebKit, withWebKit, skipWebKit, makeClip1080p60, copyIntoClips } = require("./page_bench.js");

const FPS = 30;
const CASES = [["plain", false], ["composited", true]];
// The text layer of the composited render, and ffmpeg's near match of it and of its look.
const TEXT = "ACE \u2022 1v5";
const FFMPEG_LOOK = "eq=contrast=1.1:saturation=0.85:brightness=-0.03";

// The video frames ffprobe decodes from a file (0 without a video stream), its duration
// and whether it has a video stream at all.
function countFrames(file) {
  const facts = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
    "-show_entries", "stream=nb_read_frames:format=duration", "-of", "json", file]).toString());
  const stream = (facts.streams || [])[0];
  return { video: !!stream, frames: Number(stream && stream.nb_read_frames) || 0,
    secs: Number(facts.format && facts.format.duration) || 0 };
}

// Page scripts, the same in both engines; each answers at once, and the work they start
// reports to a window member that OUTCOME reads (the desktop host's test hook answers a
// script within 10 s).
const OPEN = `(() => {
  switchTab("editor");
  openClipInEditorWorkspace(state.clips.find((c) => c.file_name.startsWith("Clip_1080p60_")));
  return true;
})()`;
const READY = `(() => {
  const v = document.getElementById("ed-video");
  return !!v && v.readyState >= 3 && state.edDuration > 0 && !_edIsRenderingExport;
})()`;

// The project's range 0..seconds, plain or with a look and a text layer over a backdrop.
const SETUP = (composited, seconds) => `(() => {
  const p = state.edProject;
  p.filter = { type: ${composited} ? "cinematic" : "none", strength: 80 };
  p.textLayers = ${composited} ? [{ id: "bench_text", text: ${JSON.stringify(TEXT)}, start: 0, end: ${seconds}, x: 50, y: 80,
    fontFamily: TEXT_FONT_OPTIONS[0].family, fontSize: 36, color: "#ffffff", bold: true, shadow: true,
    bgColor: "#09090b", bgOpacity: 70, bgRadius: 8, anim: "pop" }] : [];
  p.trimIn = 0;
  p.trimOut = ${seconds};
  return projectHasCompositedEdits(p) === ${composited};
})()`;

// Opens the dialog (the caller then presses "Export Now"): a render under the given name,
// timed around renderFullCompositedExport, its recording up to "Saving file...", and the
// error toast it shows when it fails.
const ARM_RENDER = (name) => `(() => {
  const b = window.edRenderBench = { done: false, ms: 0, recordMs: 0, path: null, toast: null };
  if (!window.edRenderBenchKeep) window.edRenderBenchKeep = { render: renderFullCompositedExport, toast: showToast };
  const keep = window.edRenderBenchKeep;
  let t0 = 0;
  const status = document.getElementById("ed-exp-status");
  const seen = new MutationObserver(() => {
    if (t0 && !b.recordMs && status.textContent === "Saving file...") b.recordMs = performance.now() - t0;
  });
  seen.observe(status, { childList: true, characterData: true, subtree: true });
  showToast = (text, error) => {
    if (error) b.toast = String(text);
    return keep.toast(text, error);
  };
  renderFullCompositedExport = async (proj, exportName) => {
    t0 = performance.now();
    try {
      b.path = await keep.render(proj, exportName);
      return b.path;
    } finally {
      b.ms = performance.now() - t0;
    }
  };
  b.finish = () => {
    seen.disconnect();
    renderFullCompositedExport = keep.render;
    showToast = keep.toast;
    b.done = true;
  };
  // "Export Now" leaves the flag set until the export (render, project save, reloads) ends.
  b.watch = setInterval(() => {
    if (b.started && !_edIsRenderingExport) {
      clearInterval(b.watch);
      b.finish();
    } else if (_edIsRenderingExport) b.started = true;
  }, 50);
  edExpOpenModal();
  document.getElementById("ed-exp-mode").value = "render";
  document.getElementById("ed-exp-name").value = ${JSON.stringify(name)};
  return true;
})()`;
const RENDER_OUTCOME = `(() => {
  const b = window.edRenderBench;
  return b && b.done ? { ms: b.ms, recordMs: b.recordMs, path: b.path, toast: b.toast } : null;
})()`;

// Where a render is: the dialog's status, whether the page is hidden, the display frames its
// frame loop has had and the frames it drew, its stage video, and the display frames the page
// gets in a second now.
const RENDER_STATE = `(async () => {
  const r = state.edExport.render;
  const v = document.getElementById("ed-video");
  const frames = await new Promise((resolve) => {
    let n = 0;
    let counting = true;
    const count = () => { n++; if (counting) requestAnimationFrame(count); };
    requestAnimationFrame(count);
    setTimeout(() => { counting = false; resolve(n); }, 1000);
  });
  return { status: document.getElementById("ed-exp-status").textContent, hidden: document.hidden,
    loop: r && { steps: r.steps, drawn: r.drawn, live: r.live, finishing: r.finishing, encoder: !!r.encoder },
    video: v && { time: v.currentTime, paused: v.paused, readyState: v.readyState, seeking: v.seeking },
    displayFramesInASecond: frames };
})()`;

// Builds `mb` MB of random bytes in the page and sends them through save_rendered_edit,
// timed from the call (which encodes the bytes for the bridge) to its answer. Started a
// second later from a timer, once the desktop host's test hook has had this script's
// answer: the call then holds the page's thread longer than the hook waits.
const SEND = (mb, dir) => `(() => {
  const b = window.edSendBench = { done: false };
  setTimeout(() => {
    const bytes = new Uint8Array(${mb} * 1048576);
    for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(bytes.length, i + 65536)));
    bytes.set([0x1a, 0x45, 0xdf, 0xa3]); // a WebM file's first bytes: the back end checks them
    const t0 = performance.now();
    invoke("save_rendered_edit", { bytes, projectName: "Transfer bench", extension: "webm", outputDirectory: ${JSON.stringify(dir)} })
      .then((p) => { b.path = p; }, (e) => { b.error = errorText(e); })
      .finally(() => { b.ms = performance.now() - t0; b.done = true; });
  }, 1000);
  return true;
})()`;
const SEND_OUTCOME = `(() => {
  const b = window.edSendBench;
  return b && b.done ? { ms: b.ms, path: b.path || null, error: b.error || null } : null;
})()`;

// One render in an engine (`run(script)` answers a script's value, `press(id)` presses a
// button): { secs, recordSecs, frames, fileSecs } or { unavailable: text }; throws when the
// render gives no outcome.
async function renderOnce(run, press, composited, seconds, clip) {
  await waitFor(() => run(READY).catch(() => false), 30000, "the clip on the stage");
  if (!(await run(SETUP(composited, seconds)))) throw new Error("the project setup did not take");
  await run(ARM_RENDER(composited ? "Bench composited" : "Bench plain"));
  await press("ed-exp-start");
  // The render plays in real time; a stall fails it after 5 s. Beyond that it is hung.
  const bound = 90000 + seconds * 10000;
  let got;
  try {
    // Asked every 250 ms, not every 50: the render shares the machine with these questions.
    got = await waitFor(() => sleep(200).then(() => run(RENDER_OUTCOME)).catch(() => null), bound, "the render's end");
  } catch (e) {
    // A hung render fails here, saying where it is: the next render would only wait for it.
    const where = await run(RENDER_STATE).catch((x) => "not read: " + x.message);
    throw new Error("the render gave no outcome within " + bound / 1000 + " s: " + JSON.stringify(where));
  }
  if (!got.path) return { unavailable: got.toast || "the export ended without a file or an error toast" };
  // The file stays until the sandbox goes: the page lists the new edit at once and may still
  // load it.
  const counted = countFrames(got.path);
  return { secs: got.ms / 1000, recordSecs: got.recordMs / 1000, video: counted.video, frames: counted.frames,
    fileSecs: counted.secs, ffmpeg: ffmpegJob(clip, seconds, composited) };
}

// ffmpeg doing a render's job on the clip's first `seconds`, one thread for each of its stages:
// its wall time and the frames of its file.
function ffmpegJob(clip, seconds, composited) {
  const out = path.join(path.dirname(clip), "ffmpeg_" + (composited ? "composited" : "plain") + ".mp4");
  const font = execFileSync("fc-match", ["-f", "%{file}", "sans:bold"], { encoding: "utf8" }).trim();
  const filters = ["scale=1280:720", "fps=" + FPS].concat(composited ? [FFMPEG_LOOK, "drawtext=fontfile=" + font +
    ":text='" + TEXT + "':fontsize=72:fontcolor=white:box=1:boxcolor=0x09090bb3:boxborderw=24:shadowcolor=black@0.85:" +
    "shadowy=4:x=(w-tw)/2:y=0.8*h-th/2"] : []);
  const t0 = process.hrtime.bigint();
  execFileSync("ffmpeg", ["-v", "error", "-threads", "1", "-i", clip, "-t", String(seconds), "-filter_threads", "1",
    "-vf", filters.join(","), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "10M", "-threads", "1", "-c:a", "libopus",
    "-b:a", "128k", "-ac", "2", "-ar", "48000", "-y", out]);
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const frames = countFrames(out).frames;
  fs.rmSync(out, { force: true });
  return { secs, frames };
}

// Times `rounds` transfers of `mb` MB, each followed by the peer's (`peer.once()`), so the
// two sides share the machine's load in turn; each file written is checked for its size
// and removed. Answers both sides' times.
async function sendRounds(run, mb, rounds, dir, peer) {
  fs.mkdirSync(dir, { recursive: true });
  const times = [];
  const peerTimes = [];
  for (let i = 0; i < rounds; i++) {
    await run(SEND(mb, dir));
    const got = await waitFor(() => run(SEND_OUTCOME).catch(() => null), 120000 + mb * 2000, "the transfer's answer");
    if (!got.path) throw new Error("save_rendered_edit failed: " + got.error);
    const size = fs.statSync(got.path).size;
    fs.rmSync(got.path, { force: true });
    if (size !== mb * 1048576) throw new Error("the back end wrote " + size + " bytes of " + mb * 1048576);
    times.push(got.ms / 1000);
    peerTimes.push(await peer.once());
  }
  return { times, peerTimes };
}

// Both renders and the transfer in one engine.
async function engineRun(run, press, clip, seconds, mb, rounds, dir, peer) {
  await run(OPEN);
  const out = {};
  for (const [name, composited] of CASES) out[name] = await renderOnce(run, press, composited, seconds, clip);
  out.send = await sendRounds(run, mb, rounds, dir, peer);
  return out;
}

// The peer: curl POSTing `mb` MB of random bytes to a local server that writes them to a
// file under a temporary name and renames it. `once()` answers one POST's wall time in
// seconds; `close()` ends the server.
async function startPeer(mb, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const source = path.join(dir, "source.bin");
  fs.writeFileSync(source, crypto.randomBytes(mb * 1048576));
  let n = 0;
  const server = http.createServer((req, res) => {
    const target = path.join(dir, "posted_" + ++n + ".bin");
    const out = fs.createWriteStream(target + ".part");
    req.pipe(out);
    out.on("finish", () => {
      fs.renameSync(target + ".part", target);
      res.end(JSON.stringify(target));
    });
    out.on("error", (e) => { res.statusCode = 500; res.end(String(e)); });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = "http://127.0.0.1:" + server.address().port + "/";
  return {
    async once() {
      const t0 = process.hrtime.bigint();
      const answer = await new Promise((resolve, reject) => {
        const curl = spawn("curl", ["-sS", "--fail", "-H", "Content-Type: application/octet-stream", "-H", "Expect:",
          "--data-binary", "@" + source, url], { stdio: ["ignore", "pipe", "inherit"] });
        let text = "";
        curl.stdout.on("data", (c) => (text += c));
        curl.on("error", reject);
        curl.on("exit", (code) => (code === 0 ? resolve(text) : reject(new Error("curl exited with " + code))));
      });
      const secs = Number(process.hrtime.bigint() - t0) / 1e9;
      const written = JSON.parse(answer);
      if (fs.statSync(written).size !== mb * 1048576) throw new Error("the peer wrote the wrong size");
      fs.rmSync(written, { force: true });
      return secs;
    },
    close() {
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function chromium(clip, seconds, mb, rounds, peer) {
  const session = await startSession({ env: { ORVEX_INVOCATION_LOG: undefined } });
  try {
    const log = await session.app.get("/test/invocations");
    if (log.status !== 404) throw new Error("the invocation log is on (GET /test/invocations answered " + log.status + ")");
    copyIntoClips(session.app.sandbox, clip);
    const page = await session.open();
    await waitFor(() => page.evaluate(() => (state.clips || []).length > 0), 15000, "the clip listed");
    // Real presses, so the page's sound may start without a gesture of its own.
    const result = await engineRun((script) => page.evaluate(script), (id) => page.click("#" + id), clip, seconds, mb, rounds,
      path.join(session.app.sandbox.root, "sent"), peer);
    session.check(require("node:assert"));
    return result;
  } finally {
    await session.close();
  }
}

function webkit(clip, seconds, mb, rounds, peer) {
  let sent = null;
  return withWebKit(async (hook) => {
    const run = (script) => inWebKit(hook, "return " + script + ";").catch((e) => {
      throw new Error(e.message + " in " + JSON.stringify(script.slice(0, 160)));
    });
    await waitFor(() => run("typeof state === 'object' && (state.clips || []).length > 0").catch(() => false), 30000,
      "the clip listed in WebKitGTK");
    return engineRun(run, (id) => run(`(document.getElementById(${JSON.stringify(id)}).click(), true)`), clip, seconds, mb,
      rounds, sent, peer);
  }, (sandbox) => {
    delete sandbox.env.ORVEX_INVOCATION_LOG;
    sent = path.join(sandbox.root, "sent");
    copyIntoClips(sandbox, clip);
  });
}

const fixed = (v, digits = 2) => v.toFixed(digits);
const minOf = (values) => Math.min(...values);

function renderLine(name, r, seconds, base) {
  if (r.unavailable) {
    console.log("  " + name + ": not available: " + r.unavailable);
    return;
  }
  const expected = seconds * FPS;
  let text = "  " + name + ": real-time factor " + fixed(r.secs / seconds) + " (drawing " + fixed(r.recordSecs / seconds) +
    ", " + fixed(r.secs, 1) + " s for " + seconds + " s of output); " +
    (r.video ? r.frames + " frames" : "no video stream (the file holds sound only), 0 frames") + " kept of " +
    expected + " at " + FPS + "/s (" + fixed(r.frames / expected) + "x), file " + fixed(r.fileSecs) + " s; ffmpeg's same job " +
    fixed(r.ffmpeg.secs, 1) + " s, " + r.ffmpeg.frames + " frames: render to ffmpeg " + fixed(r.secs / r.ffmpeg.secs) + "x";
  if (base && !base.unavailable)
    text += "; to Chromium: time " + fixed(r.secs / base.secs) + "x, frames " + fixed(r.frames / Math.max(1, base.frames)) + "x";
  console.log(text);
}

function sendLine(send, mb) {
  const mbps = (t) => fixed(mb / t, 0);
  const side = (times) => "min " + fixed(minOf(times) * 1000, 0) + " ms (" + mbps(minOf(times)) + " MB/s), median " +
    fixed(median(times) * 1000, 0) + " ms (" + mbps(median(times)) + " MB/s)";
  console.log("  transfer of " + mb + " MB: save_rendered_edit from the page " + side(send.times));
  console.log("    curl POST to a local file-writing server, in turn: " + side(send.peerTimes));
  console.log("    ratio to curl: min " + fixed(minOf(send.times) / minOf(send.peerTimes)) + "x, median " +
    fixed(median(send.times) / median(send.peerTimes)) + "x");
}

function print(name, r, seconds, mb, base) {
  console.log(name + ":");
  for (const [which] of CASES) renderLine(which, r[which], seconds, base && base[which]);
  sendLine(r.send, mb);
  if (base) console.log("    to Chromium's: min " + fixed(minOf(r.send.times) / minOf(base.send.times)) + "x");
}

async function main() {
  const browser = option("browser", "both");
  const seconds = option("seconds", 10);
  const mb = option("mb", 50);
  const rounds = option("rounds", 5);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  if (!(seconds > 0) || !(mb > 0) || !(rounds >= 1)) throw new Error("--seconds, --mb and --rounds take positive numbers");
  const clip = makeClip1080p60(seconds + 1, "renderbench");
  const peer = await startPeer(mb, fs.mkdtempSync(path.join(os.tmpdir(), "orvex-renderbench-peer-")));
  try {
    const cpus = (/Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync("/proc/self/status", "utf8")) || [])[1];
    console.log("Editor render of " + seconds + " s of a 1080p60 clip (plain, then a look and a text layer), " +
      "and " + mb + " MB handed to the back end (" + rounds + " rounds), invocation log off; CPUs " + cpus +
      ", load average " + os.loadavg().map((l) => fixed(l)).join(" ") + ":");
    const base = browser === "webkitgtk" ? null : await chromium(clip, seconds, mb, rounds, peer);
    if (base) print("Chromium", base, seconds, mb, null);
    if (browser === "chromium") return;
    const wk = await webkit(clip, seconds, mb, rounds, peer);
    if (wk === null) {
      return skipWebKit();
    }
    print("WebKitGTK", wk, seconds, mb, base);
  } finally {
    peer.close();
    fs.rmSync(path.dirname(clip), { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
