// The main page's boot against the real application: from the navigation's start to the
// first engine status drawn (the page's "orvex-status-drawn" mark), against the goal of
// 300 ms, in headless Chromium (the http host) and in WebKitGTK (the desktop host, on an
// Xvfb display of its own, reloaded and read through the host's test
// hook), and the cost of one status redraw in Chromium. Printed as ratios: each boot to
// the goal, Chromium's to a blank page's load in the same browser (the floor any page
// pays), WebKitGTK's to Chromium's. Medians of N reloads after a first load that fills the
// caches. Then, in Chromium with the window unfocused as while a game is played, the
// commands the page sends per second (the status poll alone keeps the state current) and
// the redraws it does (none). Runs:
//   node bench/page_boot_bench.js [--browser chromium|webkitgtk|both] [--boots N] [--redraws N]
//     [--unfocused-secs N]
// One script thread; every wait is bounded.
"use strict";

const path = require("node:path");
const { startSession, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));

const GOAL_MS = 300;

const { option, median, inWebKit, withWebKit, skipWebKit } = require("./page_bench.js");

// The lines of one browser's boot; `baseline` is what the boot is compared with besides
// the goal ({name, ms}), or none.
function printBoot(browser, bootMs, baseline) {
  const boot = median(bootMs);
  console.log(browser + ": page boot to first status drawn (median of " + bootMs.length + "): " +
    boot.toFixed(1) + " ms");
  console.log("  ratio to the " + GOAL_MS + " ms goal: " + (boot / GOAL_MS).toFixed(2) + "x");
  if (baseline) {
    console.log("  ratio to " + baseline.name + " (" + baseline.ms.toFixed(1) + " ms): " +
      (boot / Math.max(baseline.ms, 0.1)).toFixed(1) + "x");
  }
  return boot;
}

async function chromiumBootOnce(page) {
  await page.reload();
  return waitFor(() => page.evaluate(() => {
    const mark = performance.getEntriesByName("orvex-status-drawn")[0];
    return mark ? mark.startTime : null;
  }), 15000, "the first status drawn");
}

async function blankOnce(context) {
  const page = await context.newPage();
  await page.goto("data:text/html,<title>blank</title>");
  const loaded = await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd);
  await page.close();
  return loaded;
}

// The page's traffic and drawing while the window has no focus, over `secs` seconds.
async function unfocused(page, app, secs) {
  await page.evaluate(() => {
    document.hasFocus = () => false;
    window.__redraws = 0;
    const draw = drawStatus;
    drawStatus = (s) => { window.__redraws++; draw(s); };
  });
  const from = (await app.invocations()).length;
  await new Promise((resolve) => setTimeout(resolve, secs * 1000));
  const sent = (await app.invocations()).slice(from).map((e) => e.command);
  return { sent, redraws: await page.evaluate(() => window.__redraws) };
}

// Chromium's boot (median, ms), after printing it with the redraw's cost and the unfocused
// page's traffic.
async function chromium(boots, redraws, unfocusedSecs) {
  const session = await startSession();
  try {
    const page = await session.open();
    await chromiumBootOnce(page); // the first load fills the caches
    const bootMs = [];
    const blankMs = [];
    for (let i = 0; i < boots; i++) {
      bootMs.push(await chromiumBootOnce(page));
      blankMs.push(await blankOnce(session.context));
    }
    const redrawMs = await page.evaluate((n) => {
      const status = { running: true, buffered_duration_secs: 42, encoded_frames: 1234, dropped_frames: 0,
        active_encoder: "NVIDIA NVENC", active_capture_label: "Entire Screen" };
      readStatus(status);
      const start = performance.now();
      for (let i = 0; i < n; i++) {
        drawStatus(status);
        void document.body.offsetHeight; // the layout the redraw causes
      }
      return (performance.now() - start) / n;
    }, redraws);
    const boot = printBoot("Chromium", bootMs, { name: "a blank page's load", ms: median(blankMs) });
    console.log("one status redraw with its layout (mean of " + redraws + "): " + redrawMs.toFixed(3) + " ms");
    const idle = await unfocused(page, session.app, unfocusedSecs);
    const others = idle.sent.filter((c) => c !== "get_replay_status");
    console.log("unfocused for " + unfocusedSecs + " s: " + (idle.sent.length / unfocusedSecs).toFixed(1) +
      " commands/s (the status poll; other commands: " + (others.length ? others.join(", ") : "none") + "), " +
      idle.redraws + " redraws");
    session.check(require("node:assert"));
    return boot;
  } finally {
    await session.close();
  }
}

// The mark of the document that replaced the one with `timeOrigin`, once it is drawn. While
// the old document unloads, the hook's scripts may fail: they are tried again.
function webkitMark(hook, timeOrigin) {
  return waitFor(async () => {
    const seen = await inWebKit(hook, `const mark = performance.getEntriesByName("orvex-status-drawn")[0];
      return [performance.timeOrigin, mark ? mark.startTime : null];`).catch(() => null);
    return seen && seen[0] !== timeOrigin && seen[1] !== null ? seen[1] : null;
  }, 15000, "the first status drawn in WebKitGTK");
}

async function webkitBootOnce(hook) {
  const before = await inWebKit(hook, "setTimeout(() => location.reload()); return performance.timeOrigin;");
  return webkitMark(hook, before);
}

// WebKitGTK's boots (ms each), or none without Xvfb.
function webkit(boots) {
  return withWebKit(async (hook) => {
    await webkitMark(hook, null);
    const bootMs = [];
    for (let i = 0; i < boots; i++) bootMs.push(await webkitBootOnce(hook));
    return bootMs;
  });
}


async function main() {
  const browser = option("browser", "both");
  const boots = option("boots", 9);
  const redraws = option("redraws", 200);
  const unfocusedSecs = option("unfocused-secs", 10);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const chromiumBoot = browser === "webkitgtk" ? null : await chromium(boots, redraws, unfocusedSecs);
  if (browser === "chromium") return;
  const bootMs = await webkit(boots);
  if (bootMs === null) {
    return skipWebKit();
  }
  printBoot("WebKitGTK", bootMs, chromiumBoot === null ? null : { name: "Chromium's boot", ms: chromiumBoot });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
