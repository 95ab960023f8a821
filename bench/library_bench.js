// The Clips tab with a large library in headless Chromium against the real application:
// a folder of copies of a one-second clip (distinct names and times, 2,000 by default);
// prints the listing's answer to the first grid paint, the frame intervals while the
// wheel scrolls the grid to its end and back (95th percentile against 20 ms, the longest
// task against 50 ms), the most video elements holding a source at once against the cards
// in view, a search keystroke to the redrawn grid (against 50 ms) and the page's memory
// after the scroll.
// Runs: node bench/library_bench.js [--clips N]
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, runWithSession } = require("./page_bench.js");

const count = option("clips", 2000);

function fillFolder(folder) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-libbench-"));
  const one = path.join(scratch, "one.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-t", "1",
    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "35", "-pix_fmt", "yuv420p", "-an", "-y", one]);
  fs.mkdirSync(folder, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < count; i++) {
    const to = path.join(folder, "Clip_1s_" + String(i).padStart(5, "0") + ".mp4");
    fs.copyFileSync(one, to);
    fs.utimesSync(to, now - i * 60, now - i * 60);
  }
  fs.rmSync(scratch, { recursive: true, force: true });
}

const p95 = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length * 0.95)] || 0;

runWithSession(async (session) => {
  const folder = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fillFolder(folder);
  const page = await session.open();
  // The listing's answer to the first paint of the grid: renderLibrary runs as the answer
  // arrives; two animation frames later the grid has been painted.
  const firstPaint = await page.evaluate(() => new Promise((resolve) => {
    const draw = window.renderLibrary;
    window.renderLibrary = function () {
      const answered = performance.now();
      draw();
      window.renderLibrary = draw;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - answered)));
    };
    document.querySelector(".rail-btn[data-tab=library]").click();
  }));
  await waitFor(() => page.evaluate((n) => state.lib.shown.length === n, count), 30000, "every clip listed");

  // Frames, long tasks and video elements while the wheel scrolls to the end and back.
  await page.evaluate(() => {
    const rec = (window.__bench = { frames: [], longest: 0, videos: 0, running: true });
    const frame = (t) => {
      rec.frames.push(t);
      rec.videos = Math.max(rec.videos, document.querySelectorAll("#clip-grid video[src]").length);
      if (rec.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    try {
      new PerformanceObserver((list) => list.getEntries().forEach((e) => (rec.longest = Math.max(rec.longest, e.duration))))
        .observe({ type: "longtask" });
    } catch (e) { /* no long task timing */ }
  });
  const box = await page.locator("#lib-scroll").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const scrollTop = () => page.$eval("#lib-scroll", (s) => [s.scrollTop, s.scrollHeight - s.clientHeight]);
  for (const dir of [1, -1]) {
    for (let step = 0; step < count; step++) { // bounded: the grid's height may still settle
      await page.mouse.wheel(0, dir * 800);
      await page.waitForTimeout(16);
      const [top, max] = await scrollTop();
      if ((dir > 0 && top >= max - 1) || (dir < 0 && top <= 0)) break;
    }
  }
  await page.waitForTimeout(500);
  const scroll = await page.evaluate(() => {
    const rec = window.__bench;
    rec.running = false;
    const gaps = rec.frames.slice(1).map((t, i) => t - rec.frames[i]);
    const view = document.getElementById("lib-scroll").getBoundingClientRect();
    const inView = Array.from(document.querySelectorAll("#clip-grid .clip-card")).filter((c) => {
      const r = c.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    }).length;
    return { gaps, longest: rec.longest, videos: rec.videos, inView };
  });

  // A search keystroke to the redrawn grid, over a few keys.
  await page.focus("#lib-search");
  const keys = [];
  for (const key of "Clip_1s_00") {
    await page.evaluate(() => {
      window.__key = new Promise((resolve) => {
        document.addEventListener("keydown", () => {
          const down = performance.now();
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - down)));
        }, { once: true, capture: true });
      });
    });
    await page.keyboard.press(key);
    keys.push(await page.evaluate(() => window.__key));
  }
  const shown = await page.evaluate(() => state.lib.shown.length);

  const cdp = await session.context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  const ms = (v) => v.toFixed(1) + " ms";
  console.log("Clips tab with " + count + " clips (headless Chromium):");
  console.log("  listing answered to first grid paint: " + ms(firstPaint));
  console.log("  scroll to the end and back: " + scroll.gaps.length + " frames, 95th percentile interval " +
    ms(p95(scroll.gaps)) + " (" + (p95(scroll.gaps) / 20).toFixed(2) + "x the 20 ms goal), longest task " +
    ms(scroll.longest) + " (" + (scroll.longest / 50).toFixed(2) + "x the 50 ms goal)");
  console.log("  most video elements with a source at once: " + scroll.videos + " (cards in view: " + scroll.inView + ")");
  console.log("  search keystroke to redrawn grid: median " + ms(median(keys)) + ", worst " + ms(Math.max(...keys)) +
    " (" + (median(keys) / 50).toFixed(2) + "x the 50 ms goal; " + shown + " cards left)");
  console.log("  page memory after the scroll: JS heap " + (metrics.JSHeapUsedSize / 1048576).toFixed(1) + " MiB, " +
    metrics.Nodes + " DOM nodes");
});
