// An ordinary offline start of the real application (the update host a closed local
// port), from the process start to "main" visible in the window listing, with the
// updater page open in headless Chromium as the real start has it: the page runs the
// check and hands over. Median of N starts, printed as ratios against the goal of 1.5 s
// and against the splash's own floor of 880 ms. The browser is started once, before the
// first start. The run file is polled every 50 ms (the fixture's), the listing every 5 ms.
// Runs: node bench/start_to_main_bench.js [--starts N]
"use strict";

const path = require("node:path");
const { option, median, runWithSession, fixture } = require(path.join(__dirname, "page_bench.js"));

const { freePort, sleep } = fixture;

async function mainShown(app, limit) {
  const end = performance.now() + limit;
  while (performance.now() < end) {
    const main = (await app.windows()).find((w) => w.label === "main");
    if (main && main.visible) return performance.now();
    await sleep(5);
  }
  throw new Error("timed out waiting for main to be shown");
}

// One start: answers the milliseconds from the process start to its run file and to "main" shown.
async function startOnce(session) {
  const { app, context } = session;
  for (const page of context.pages()) await page.close();
  await app.stop();
  const begin = performance.now();
  await app.start();
  const served = performance.now();
  const page = await context.newPage();
  page.on("pageerror", (e) => session.errors.push("page error: " + e.message));
  await page.goto(app.pageUrl("updater"));
  const shown = await mainShown(app, 15000);
  return { total: shown - begin, process: served - begin };
}

async function measure(session, starts) {
  const totals = [];
  const processes = [];
  for (let i = 0; i < starts; i++) {
    const { total, process: served } = await startOnce(session);
    totals.push(total);
    processes.push(served);
  }
  const total = median(totals);
  console.log("offline start, process start to \"main\" visible (median of " + starts + "): " + total.toFixed(0) + " ms");
  console.log("  ratio to the 1.5 s goal: " + (total / 1500).toFixed(2) + "x");
  console.log("  ratio to the splash's floor of 880 ms: " + (total / 880).toFixed(2) + "x");
  console.log("  of which process start to its run file: " + median(processes).toFixed(0) + " ms");
}

(async () => {
  const closedPort = await freePort();
  runWithSession((session) => measure(session, option("starts", 9)),
    { args: [], env: { ORVEX_UPDATE_HOST: "127.0.0.1:" + closedPort } });
})();
