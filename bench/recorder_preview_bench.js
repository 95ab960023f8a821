// The Recorder tab's preview and meters against the real application on a virtual desktop
// of three 1080p monitors. In headless Chromium: the time of one preview pass and the
// stills per second it brings, for one and for three targets, each beside the back end's
// own get_preview_frame rate for the same targets fetched with curl (one curl per target,
// side by side, as a tool would poll them); and the main-thread time of one meter pass.
// In Chromium and in WebKitGTK (the desktop host on an Xvfb display of its own): the page's frame rate on
// the Recorder tab with its preview loop running over one and three capture layers, beside
// the same page without a capture layer (no preview), as a ratio (goal: at least 0.8), and
// the stills per second the loop shows meanwhile.
// Runs: node bench/recorder_preview_bench.js [--passes N] [--meter-passes N] [--seconds N]
//       [--browser chromium|webkitgtk|both]   (77 without Xvfb for WebKitGTK)
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { option, median, fixture, inWebKit, withWebKit, skipWebKit } = require("./page_bench.js");

const monitor = (x) => ({ rect: { x, y: 0, width: 1920, height: 1080 }, content: "changing" });
const DESKTOP = {
  monitors: [Object.assign(monitor(0), { primary: true }), monitor(1920), monitor(3840)],
  windows: [{ title: "Orvex", pid: "self", rect: { x: 100, y: 100, width: 1100, height: 720 } }],
  adapters: [{ vendor: "nvidia" }],
  audio_endpoints: [
    { id: "spk", name: "Speakers", flow: "render", default: true, signal: { kind: "sine", level: 0.8 } },
    { id: "mic", name: "Mic", flow: "capture", default: true, signal: { kind: "noise", level: 0.2 } },
  ],
};

const display = (i) => ({ id: "d" + i, type: "display_capture", name: "Display " + i, visible: true, locked: false,
  config: { monitorMode: "index", monitorIndex: i }, transform: { x: i * 30, y: 0, w: 30, h: 30 } });
const audio = (id, type) => ({ id, type, name: id, visible: true, locked: false,
  config: { deviceId: "default", volume: 80, muted: false } });

// `count` requests of `target` one after another in one curl; its wall time in ms.
function curlRun(app, target, count) {
  const args = ["-s", "--fail", "-H", "X-Orvex-Token: " + app.token, "-H", "Host: 127.0.0.1:" + app.port,
    "-H", "Content-Type: application/json", "-d", JSON.stringify({ target })];
  for (let i = 0; i < count; i++) args.push("-o", "/dev/null", "http://127.0.0.1:" + app.port + "/invoke/get_preview_frame");
  const started = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const curl = spawn("curl", args, { stdio: ["ignore", "ignore", "inherit"] });
    curl.on("error", reject);
    curl.on("exit", (code) => (code === 0 ? resolve(Number(process.hrtime.bigint() - started) / 1e6)
      : reject(new Error("curl exited with " + code))));
  });
}

// Stills per second the back end serves for `targets` polled side by side.
async function curlRate(app, targets, count) {
  const times = await Promise.all(targets.map((t) => curlRun(app, t, count)));
  return (targets.length * count) / (Math.max(...times) / 1000);
}

// Pass times (ms) of the page's own preview pass over the scene's capture layers.
function pagePasses(page, passes) {
  return page.evaluate(async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await stagePreviewPass();
      times.push(performance.now() - t0);
    }
    return times;
  }, passes);
}

async function useScene(page, sources) {
  await page.evaluate((s) => {
    state.sceneSources = s;
    renderStageOverlays();
    renderAudioMixer();
  }, sources);
}

const GOAL = 0.8;
const HOSTED_ADDRESS = "http://127.0.0.1:54321/"; // the build's hosted project address
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Puts `count` display layers on the Recorder tab (none: the same page without a preview)
// and makes sure its preview loop runs.
const SCENE = (count) => `(() => {
  const display = ${display.toString()};
  state.sceneSources = Array.from({ length: ${count} }, (_, i) => display(i));
  state.selectedSourceId = null;
  switchTab("recorder");
  renderStageOverlays();
  startObsPreviewLoop();
  return state.stage.previewLoopActive;
})()`;

// The page's animation frames for `ms`: frames per second, the median and 95th-percentile
// interval, and the stills per second the preview showed meanwhile (its layers' serials).
const FRAMES = (ms) => `(async () => {
  const shown = () => Array.from((state.stage.stills || new Map()).values()).reduce((n, s) => n + s.serial, 0);
  const stills0 = shown();
  const stamps = [];
  await new Promise((done) => {
    const step = (now) => {
      stamps.push(now);
      if (now - stamps[0] < ${ms}) requestAnimationFrame(step);
      else done();
    };
    requestAnimationFrame(step);
  });
  const gaps = stamps.slice(1).map((t, i) => t - stamps[i]).sort((a, b) => a - b);
  const span = (stamps[stamps.length - 1] - stamps[0]) / 1000;
  return { fps: gaps.length / span, p50: gaps[Math.floor(gaps.length / 2)] || 0,
    p95: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.95))] || 0, stills: (shown() - stills0) / span,
    looping: state.stage.previewLoopActive };
})()`;

// One engine's frame rates without the preview and with 1 and 3 capture layers.
async function frameRates(run, seconds) {
  const out = {};
  for (const count of [0, 1, 3]) {
    await run(SCENE(count));
    await sleep(1500); // the first passes and the layers' first stills
    out[count] = await run(FRAMES(seconds * 1000));
  }
  return out;
}

function printRates(engine, r) {
  console.log(engine + ": the Recorder tab's frame rate with its preview running (goal: at least " + GOAL +
    " of the rate without a preview):");
  const base = r[0];
  const line = (name, x) => "  " + name.padEnd(22) + x.fps.toFixed(1) + " fps (interval median " + x.p50.toFixed(1) +
    " ms, p95 " + x.p95.toFixed(1) + " ms)";
  console.log(line("no capture layer", base));
  for (const count of [1, 3]) {
    const x = r[count];
    console.log(line(count + " capture layer" + (count === 1 ? "" : "s"), x) + ", " + x.stills.toFixed(1) +
      " stills/s" + (x.looping ? "" : " (the loop was idle: the window had no focus)") + "; " +
      (x.fps / base.fps).toFixed(2) + "x the rate without a preview");
  }
}

async function chromium(passes, meterPasses, seconds) {
  const session = await fixture.startSession({ desktop: DESKTOP });
  try {
    await chromiumPasses(session, passes, meterPasses);
    const page = await session.open();
    printRates("Chromium", await frameRates((script) => page.evaluate(script), seconds));
    // The social tab's loads at start meet whatever answers at the hosted project's address
    // on this machine; they are not what this measures.
    const hosted = session.errors.some((e) => e.startsWith("answer ") && e.includes(HOSTED_ADDRESS));
    session.errors = session.errors.filter((e) => !e.includes(HOSTED_ADDRESS) && !e.includes("net::ERR_FAILED") &&
      !(hosted && e.startsWith("console: Failed to load resource: the server responded")));
    session.check(require("node:assert"));
  } finally {
    await session.close();
  }
}

async function webkit(seconds) {
  const rates = await withWebKit(async (hook) => {
    const run = (script) => inWebKit(hook, "return " + script + ";");
    await fixture.waitFor(() => run("typeof startObsPreviewLoop === 'function' && typeof state === 'object'")
      .catch(() => false), 30000, "the page in WebKitGTK");
    return frameRates(run, seconds);
  }, (sandbox) => fs.writeFileSync(sandbox.env.ORVEX_SIM_DESKTOP, JSON.stringify(DESKTOP)));
  if (rates === null) return skipWebKit();
  printRates("WebKitGTK", rates);
}

async function main() {
  const browser = option("browser", "both");
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const seconds = option("seconds", 5);
  if (browser !== "webkitgtk") await chromium(option("passes", 40), option("meter-passes", 400), seconds);
  if (browser !== "chromium") await webkit(seconds);
}

async function chromiumPasses(session, passes, meterPasses) {
  const { app } = session;
  const page = await session.open();
  await page.click(".rail-btn[data-tab=library]"); // the page's own loops stay off: the bench drives the passes
  const rows = [];
  for (const count of [1, 3]) {
    const layers = Array.from({ length: count }, (_, i) => display(i));
    await useScene(page, layers);
    await pagePasses(page, 3); // warm
    const times = await pagePasses(page, passes);
    const total = times.reduce((a, b) => a + b, 0);
    const pageRate = (count * passes) / (total / 1000);
    const targets = layers.map((l) => ({ type: "MonitorByIndex", value: l.config.monitorIndex }));
    const backEnd = await curlRate(app, targets, passes);
    rows.push({ count, pass: median(times), pageRate, backEnd });
  }
  console.log("Preview of 1080p monitors, " + passes + " passes each (median pass time; stills per second):");
  for (const r of rows) {
    console.log("  " + r.count + " target" + (r.count === 1 ? " " : "s") + ": pass " + r.pass.toFixed(1) + " ms, page " +
      r.pageRate.toFixed(1) + "/s, curl " + r.backEnd.toFixed(1) + "/s (" + (r.pageRate / r.backEnd).toFixed(2) + "x curl)");
    const loopRate = (r.count * 1000) / (r.pass + 140);
    console.log("             with the loop's 140 ms gap: " + loopRate.toFixed(1) + " stills/s");
  }

  // A meter pass: the channels' drawing from one level record, on the page's thread.
  const channels = [audio("desk", "desktop_audio"), audio("mic", "audio_input"),
    Object.assign(audio("app", "app_audio"), { config: { appProcess: "game.exe", volume: 70, muted: false } })];
  await useScene(page, channels);
  const levels = await app.invoke("get_audio_levels", { monitorMic: true });
  const meter = await page.evaluate(({ n, record }) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      mixerShowLevels(record, t0);
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(n / 2)], p95: times[Math.floor(n * 0.95)] };
  }, { n: meterPasses, record: levels });
  console.log("Meter pass, 3 channels, " + meterPasses + " passes: median " + (meter.median * 1000).toFixed(0) + " µs, p95 " +
    (meter.p95 * 1000).toFixed(0) + " µs main-thread (" + ((meter.median / 65) * 100).toFixed(2) + " % of the 65 ms gap)");
  await page.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
