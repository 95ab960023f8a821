// Frame intervals of the Recorder tab's stage while a layer is dragged, in headless
// Chromium against the real application: a scene of a display layer, a text layer and
// three more visual layers, the text layer dragged back and forth by the pointer. The
// intervals between animation frames during the drag are printed (median and 95th
// percentile) against the goal (95th percentile under 20 ms) and beside the same page's
// intervals with the pointer still, as a ratio. Printed, never asserted.
// Runs: node bench/stage_drag_bench.js [--moves N]   (600 pointer moves by default)
"use strict";

const path = require("node:path");
const { option, runWithSession } = require("./page_bench.js");

const percentile = (values, p) => {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

// Starts recording animation-frame intervals in the page; the returned function stops and
// answers them.
async function recordFrames(page) {
  await page.evaluate(() => {
    const rec = (window.__frames = { times: [], running: true });
    const step = (now) => {
      rec.times.push(now);
      if (rec.running) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  return () => page.evaluate(() => {
    const rec = window.__frames;
    rec.running = false;
    return rec.times.slice(1).map((t, i) => t - rec.times[i]);
  });
}

runWithSession(async (session) => {
  const moves = option("moves", 600);
  const page = await session.open();
  await page.click(".rail-btn[data-tab=recorder]");
  await page.evaluate(() => {
    const layer = (id, type, name, transform, config) =>
      ({ id, type, name, visible: true, locked: false, config, transform });
    state.sceneSources = [
      layer("disp", "display_capture", "Screen", { x: 0, y: 0, w: 100, h: 100 }, { monitorIndex: 0 }),
      layer("img", "image_overlay", "Logo", { x: 77, y: 4, w: 20, h: 18 }, { imagePath: "", position: "top-right" }),
      layer("web", "browser_source", "Alerts", { x: 3, y: 5, w: 42, h: 48 }, { url: "", opacity: 100 }),
      layer("cam", "video_device", "Camera", { x: 71, y: 66, w: 26, h: 28 }, {}),
      layer("txt", "text_gdi", "Tag", { x: 30, y: 40, w: 26, h: 9 }, { text: "LIVE" }),
    ];
    state.selectedSourceId = "txt";
    if (typeof renderSceneSources === "function") renderSceneSources();
    applyStageTransforms();
  });
  const frame = await page.locator("#obs-viewport-frame").boundingBox();
  const box = await page.locator("#obs-transform-box").boundingBox();
  const x0 = box.x + box.width / 2, y0 = box.y + box.height / 2;

  let stop = await recordFrames(page);
  await page.waitForTimeout(1500);
  const still = await stop();

  stop = await recordFrames(page);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  for (let i = 0; i < moves; i++) {
    const phase = Math.sin((i / 60) * Math.PI);
    await page.mouse.move(x0 + phase * frame.width * 0.25, y0 + phase * frame.height * 0.1);
  }
  await page.mouse.up();
  const dragging = await stop();

  const line = (name, values) =>
    "  " + name.padEnd(14) + "median " + percentile(values, 50).toFixed(1) + " ms, p95 " +
    percentile(values, 95).toFixed(1) + " ms over " + values.length + " frames";
  console.log("Animation-frame intervals of the Recorder stage (" + moves + " pointer moves):");
  console.log(line("dragging", dragging));
  console.log(line("pointer still", still));
  const p95 = percentile(dragging, 95);
  console.log("  p95 while dragging: " + (p95 / 20).toFixed(2) + "x the goal of 20 ms, " +
    (p95 / percentile(still, 95)).toFixed(2) + "x the still page's p95");
});
