// The main page's boot in headless Chromium against the real application: from the
// navigation's start to the first engine status drawn (the page's "orvex-status-drawn"
// mark), against the goal of 300 ms, and the cost of one status redraw. Printed as
// ratios: boot to the goal, and boot to a blank page's load in the same browser (the
// floor any page pays). Runs: node bench/page_boot_bench.js [--boots N] [--redraws N]
"use strict";

const path = require("node:path");
const { option, median, runPageBench, fixture } = require(path.join(__dirname, "page_bench.js"));

const { waitFor } = fixture;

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

const boots = option("boots", 9);
const redraws = option("redraws", 200);

runPageBench({}, async (session) => {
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
  const boot = median(bootMs);
  const blank = median(blankMs);
  console.log("page boot to first status drawn (median of " + boots + "): " + boot.toFixed(1) + " ms");
  console.log("  ratio to the 300 ms goal: " + (boot / 300).toFixed(2) + "x");
  console.log("  ratio to a blank page's load (" + blank.toFixed(1) + " ms): " + (boot / Math.max(blank, 0.1)).toFixed(1) + "x");
  console.log("one status redraw with its layout (mean of " + redraws + "): " + redrawMs.toFixed(3) + " ms");
});
