// The main page's boot in headless Chromium against the real application: from the
// navigation's start to the first engine status drawn (the page's "orvex-status-drawn"
// mark), against the goal of 300 ms, and the cost of one status redraw. Printed as
// ratios: boot to the goal, and boot to a blank page's load in the same browser (the
// floor any page pays). Then, with the window unfocused as while a game is played, the
// commands the page sends per second (the status poll alone keeps the state current) and
// the redraws it does (none). Runs:
// node bench/page_boot_bench.js [--boots N] [--redraws N] [--unfocused-secs N]
"use strict";

const path = require("node:path");
const { waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, runWithSession } = require("./page_bench.js");

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function bootOnce(page) {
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

runWithSession(async (session) => {
  const boots = option("boots", 9);
  const redraws = option("redraws", 200);
  const unfocusedSecs = option("unfocused-secs", 10);
  const page = await session.open();
  await bootOnce(page); // the first load fills the caches
  const bootMs = [];
  const blankMs = [];
  for (let i = 0; i < boots; i++) {
    bootMs.push(await bootOnce(page));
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
  const idle = await unfocused(page, session.app, unfocusedSecs);
  const boot = median(bootMs);
  const blank = median(blankMs);
  console.log("page boot to first status drawn (median of " + boots + "): " + boot.toFixed(1) + " ms");
  console.log("  ratio to the 300 ms goal: " + (boot / 300).toFixed(2) + "x");
  console.log("  ratio to a blank page's load (" + blank.toFixed(1) + " ms): " + (boot / Math.max(blank, 0.1)).toFixed(1) + "x");
  console.log("one status redraw with its layout (mean of " + redraws + "): " + redrawMs.toFixed(3) + " ms");
  const others = idle.sent.filter((c) => c !== "get_replay_status");
  console.log("unfocused for " + unfocusedSecs + " s: " + (idle.sent.length / unfocusedSecs).toFixed(1) +
    " commands/s (the status poll; other commands: " + (others.length ? others.join(", ") : "none") + "), " +
    idle.redraws + " redraws");
});
