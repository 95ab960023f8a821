// The Clips tab with a large library in headless Chromium against the real application:
// a folder of copies of a one-second clip (distinct names and times, 2,000 by default);
// prints the listing's answer to the first grid paint, the frame intervals while the
// wheel scrolls the grid to its end and back (95th percentile against 20 ms, the longest
// task of the page's main thread, from Chromium's trace, against 50 ms), the most video elements holding a source at once against the cards
// in view, a search keystroke to the redrawn grid (against 50 ms) and the page's memory
// after the scroll. Beside it, interleaved with the grid's passes in the same browser, a bare
// page of as many plain image cards (lazy <img>s of distinct 320 x 180 JPEG files from a
// static server on loopback, all cards in the document) scrolled the same way: each pass's
// figures, their min and median and the grid's as ratios of the bare page's, paired pass by pass. The grid's
// first pass is its first scroll (no poster made yet); with --profile a last pass of each
// runs under Chromium's sampling profiler and prints where the main thread's time went.
// Runs: node bench/library_bench.js [--clips N] [--passes N] [--profile]
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, runWithSession } = require("./page_bench.js");

const count = option("clips", 2000);
const passes = option("passes", 3);
const profile = process.argv.includes("--profile");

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

// A folder of `count` distinct poster-sized JPEG files and a bare page of cards showing them,
// laid out like the grid (columns of at least 252 px, a 16:9 picture, a title, a line and
// four buttons).
function bareFiles(root) {
  fs.mkdirSync(root, { recursive: true });
  const one = path.join(root, "one.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", "-y", one]);
  const images = [];
  for (let i = 0; i < count; i++) {
    images.push(path.join(root, "p" + i + ".jpg"));
    fs.copyFileSync(one, images[i]);
  }
  return images;
}

function barePage(imageUrls) {
  const cards = imageUrls.map((url, i) => "<article class=clip-card><div class=clip-thumb><img loading=lazy alt='' src='" +
    url + "'></div><div class=clip-title>Clip_1s_" + i + "</div><div class=clip-meta>0.1 MB</div><div class=clip-foot>" +
    "<button>Upload</button><button>Edit</button><button>Folder</button><button>Delete</button></div></article>").join("");
  return "<!doctype html><meta charset=utf-8><style>html,body{margin:0;height:100%;background:#0b0a12;color:#eee;" +
    "font:13px sans-serif}#lib-scroll{height:100%;overflow:auto}#clip-grid{display:grid;padding:18px;" +
    "grid-template-columns:repeat(auto-fill,minmax(252px,1fr));gap:12px}.clip-card{border-radius:12px;overflow:hidden;" +
    "border:1px solid #333;background:#16141f}.clip-thumb{aspect-ratio:16/9;background:#000}.clip-thumb img{width:100%;" +
    "height:100%;object-fit:cover;display:block}.clip-title,.clip-meta{padding:4px 11px}.clip-foot{display:flex;gap:5px;" +
    "padding:6px 9px 10px}</style><div id=lib-scroll><div id=clip-grid>" + cards + "</div></div>";
}

// Frames and video elements while the wheel scrolls `#lib-scroll` of `page` to the end and
// back.
async function scrollPass(page) {
  await page.bringToFront(); // a page behind another gets no animation frames
  await page.evaluate(() => {
    const rec = (window.__bench = { frames: [], videos: 0, running: true });
    const frame = (t) => {
      rec.frames.push(t);
      rec.videos = Math.max(rec.videos, document.querySelectorAll("#clip-grid video[src]").length);
      if (rec.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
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
  return page.evaluate(() => {
    const rec = window.__bench;
    rec.running = false;
    const gaps = rec.frames.slice(1).map((t, i) => t - rec.frames[i]);
    const view = document.getElementById("lib-scroll").getBoundingClientRect();
    const inView = Array.from(document.querySelectorAll("#clip-grid .clip-card")).filter((c) => {
      const r = c.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    }).length;
    const pictures = Array.from(document.querySelectorAll("#clip-grid img")).filter((i) => i.complete && i.naturalWidth > 0);
    return { gaps, videos: rec.videos, inView, pictures: pictures.length };
  });
}

// The longest task of `page`'s main thread during `run`, from Chromium's trace of every task
// it ran (the long task API reports only tasks over 50 ms, and none below): its ms beside
// run's result.
async function withLongestTask(session, page, run) {
  const browser = session.context.browser();
  await browser.startTracing(page, { categories: ["disabled-by-default-devtools.timeline", "devtools.timeline"] });
  const result = await run();
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const started = events.find((e) => e.name === "TracingStartedInBrowser");
  const frames = (started && started.args.data.frames) || [];
  const frame = frames.find((f) => f.url === page.url() && !f.parent) || frames.find((f) => f.url === page.url());
  if (!frame) throw new Error("the trace names no frame of " + page.url());
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.pid === frame.processId &&
    e.args.name === "CrRendererMain").map((e) => e.tid));
  let longest = 0;
  for (const e of events)
    if (e.ph === "X" && e.name === "RunTask" && e.pid === frame.processId && main.has(e.tid))
      longest = Math.max(longest, e.dur / 1000);
  return { ...result, longest };
}

// The main thread's self time by function under Chromium's sampling profiler during `run`:
// the ten largest, and the share of the named poster and placing work.
async function profiled(session, page, run) {
  const cdp = await session.context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
  await cdp.send("Profiler.start");
  await run();
  const { profile: prof } = await cdp.send("Profiler.stop");
  const byId = new Map(prof.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const gaps = prof.timeDeltas;
  prof.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const name = (f.functionName || "(anonymous)") + " " + path.basename(f.url || "") + (f.url ? ":" + (f.lineNumber + 1) : "");
    self.set(name, (self.get(name) || 0) + (gaps[i] || 0) / 1000);
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  const idle = self.get("(idle) ") || 0;
  const top = [...self.entries()].filter(([n]) => !n.startsWith("(idle)")).sort((a, b) => b[1] - a[1]).slice(0, 10);
  return { total, busy: total - idle, top };
}

runWithSession(async (session) => {
  const folder = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fillFolder(folder);
  const images = bareFiles(path.join(session.app.sandbox.root, "bare"));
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

  // The grid's first scroll in this page, then passes interleaved with the bare page's,
  // each grid pass in a fresh page of the same program (posters made by then are reused).
  // The bare page and its pictures from a plain static server on loopback.
  const bareRoot = path.dirname(images[0]);
  fs.writeFileSync(path.join(bareRoot, "bare.html"), barePage(images.map((f) => "/" + path.basename(f))));
  const server = http.createServer((req, res) => {
    const file = path.join(bareRoot, path.basename(decodeURIComponent(req.url.split("?")[0])));
    fs.readFile(file, (err, body) => {
      if (err) return res.writeHead(404).end();
      res.writeHead(200, { "Content-Type": file.endsWith(".html") ? "text/html; charset=utf-8" : "image/jpeg" }).end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const bareUrl = "http://127.0.0.1:" + server.address().port + "/bare.html";
  const runs = { grid: [], bare: [] };
  let scroll = null;
  const openGrid = async () => {
    const p = await session.open();
    await p.click(".rail-btn[data-tab=library]");
    await waitFor(() => p.evaluate((n) => state.lib.shown.length === n, count), 30000, "every clip listed");
    return p;
  };
  const openBare = async () => {
    const p = await session.context.newPage();
    await p.goto(bareUrl);
    await waitFor(() => p.evaluate(() => document.images[0].complete && document.images[0].naturalWidth === 320), 10000,
      "the bare page's first picture");
    return p;
  };
  for (let pass = 0; pass < passes; pass++) {
    for (const kind of pass % 2 ? ["bare", "grid"] : ["grid", "bare"]) {
      const p = kind === "grid" ? (pass === 0 ? page : await openGrid()) : await openBare();
      const result = await withLongestTask(session, p, () => scrollPass(p));
      runs[kind].push({ p95: p95(result.gaps), longest: result.longest, frames: result.gaps.length,
        pictures: result.pictures });
      if (kind === "grid" && pass === 0) scroll = result;
      console.log("  (pass " + (pass + 1) + ", " + kind + ": p95 " + p95(result.gaps).toFixed(1) + " ms, longest " +
        result.longest.toFixed(1) + " ms; load " + os.loadavg()[0].toFixed(1) + ")");
      if (p !== page) await p.close();
    }
  }
  const profiles = {};
  if (profile) {
    for (const kind of ["bare", "grid"]) {
      const p = kind === "grid" ? await openGrid() : await openBare();
      profiles[kind] = await profiled(session, p, () => scrollPass(p));
      await p.close();
    }
  }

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

  server.close();
  const cdp = await session.context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  const ms = (v) => v.toFixed(1) + " ms";
  console.log("Clips tab with " + count + " clips (headless Chromium):");
  console.log("  listing answered to first grid paint: " + ms(firstPaint));
  console.log("  first scroll to the end and back: " + scroll.gaps.length + " frames, 95th percentile interval " +
    ms(p95(scroll.gaps)) + " (" + (p95(scroll.gaps) / 20).toFixed(2) + "x the 20 ms goal), longest task " +
    ms(scroll.longest) + " (" + (scroll.longest / 50).toFixed(2) + "x the 50 ms goal)");
  const line = (r) => "p95 " + ms(r.p95) + ", longest " + ms(r.longest) + " (" + r.frames + " frames, " + r.pictures +
    " pictures shown)";
  for (let i = 0; i < passes; i++)
    console.log("  pass " + (i + 1) + (i === 0 ? " (the grid's first scroll)" : "") + ": grid " + line(runs.grid[i]) +
      "; bare page " + line(runs.bare[i]) + "; grid/bare p95 " + (runs.grid[i].p95 / runs.bare[i].p95).toFixed(2) +
      "x, longest " + (runs.grid[i].longest / runs.bare[i].longest).toFixed(2) + "x");
  // Ratios paired pass by pass (both pages of a pass met the same machine); the grid's first
  // scroll, with no poster made yet, is left out of them when there are other passes.
  const paired = passes > 1 ? [...Array(passes).keys()].slice(1) : [0];
  for (const [what, key] of [["95th percentile frame interval", "p95"], ["longest task", "longest"]]) {
    const of = (kind) => paired.map((i) => runs[kind][i][key]);
    const ratios = paired.map((i) => runs.grid[i][key] / runs.bare[i][key]);
    console.log("  " + what + " (passes " + paired.map((i) => i + 1).join(", ") + "): grid min " + ms(Math.min(...of("grid"))) +
      ", median " + ms(median(of("grid"))) + "; bare min " + ms(Math.min(...of("bare"))) + ", median " +
      ms(median(of("bare"))) + "; ratio grid/bare by pass min " + Math.min(...ratios).toFixed(2) + "x, median " +
      median(ratios).toFixed(2) + "x (goal 1.5x)");
  }
  for (const [kind, prof] of Object.entries(profiles)) {
    console.log("  profile of a " + kind + " scroll: " + ms(prof.busy) + " of " + ms(prof.total) + " busy; by self time:");
    for (const [name, t] of prof.top) console.log("    " + ms(t).padStart(10) + "  " + name);
  }
  console.log("  load average: " + os.loadavg().map((v) => v.toFixed(2)).join(" "));
  console.log("  most video elements with a source at once: " + scroll.videos + " (cards in view: " + scroll.inView + ")");
  console.log("  search keystroke to redrawn grid: median " + ms(median(keys)) + ", worst " + ms(Math.max(...keys)) +
    " (" + (median(keys) / 50).toFixed(2) + "x the 50 ms goal; " + shown + " cards left)");
  console.log("  page memory after the scroll: JS heap " + (metrics.JSHeapUsedSize / 1048576).toFixed(1) + " MiB, " +
    metrics.Nodes + " DOM nodes");
});
