// The Clips tab's posters come from the back end: an image address the host serves (a JPEG
// that ffprobe reads as 320 x 180) while the page decodes no video and draws no frame of its
// own; a clip whose frames cannot be decoded keeps the card's placeholder; a restarted
// program shows the poster file it made before, untouched.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");

const GOOD = "Clip_2s_good.mp4";
const BROKEN = "Clip_1s_broken.mp4";

function fillClipsFolder(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const good = path.join(folder, GOOD);
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "2",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an", "-y", good]);
  // The same movie over media data of zeros: every sample is listed, none decodes.
  const bytes = fs.readFileSync(good);
  const mdat = bytes.indexOf("mdat");
  const moov = bytes.lastIndexOf("moov");
  assert.ok(mdat > 0 && moov > mdat, "ffmpeg writes the movie box last");
  bytes.fill(0, mdat + 4, moov - 4);
  fs.writeFileSync(path.join(folder, BROKEN), bytes);
  fs.utimesSync(path.join(folder, BROKEN), new Date(Date.now() - 60000), new Date(Date.now() - 60000));
}

// Opens the Clips tab with the page's own video decodes and frame drawings counted from the start.
async function openCounted(session) {
  const page = await session.open();
  await page.evaluate(() => {
    window.__counts = { videos: 0, drawn: 0 };
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
      if (source instanceof HTMLVideoElement) window.__counts.drawn += 1;
      return draw.call(this, source, ...rest);
    };
    new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => {
      if (n.nodeName === "VIDEO") window.__counts.videos += 1;
    }))).observe(document.getElementById("clip-grid"), { childList: true, subtree: true });
  });
  await page.click(".rail-btn[data-tab=library]");
  await waitFor(() => page.evaluate(() => state.lib.shown.length === 2), 15000, "both cards");
  return page;
}

// The card of `name`: its poster image's address and size, and its thumbnail state.
const cardOf = (page, name) => page.evaluate((n) => {
  const entry = state.lib.shown.find((e) => e.clip.file_name === n);
  const img = entry.refs.poster;
  return { src: img.getAttribute("src") || "", hidden: img.hidden, width: img.complete ? img.naturalWidth : 0,
    canvas: !!entry.refs.thumb.querySelector("canvas"), failed: !!entry.thumb.failed, path: entry.clip.poster_path };
}, name);

test("posters made by the back end", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  fillClipsFolder(path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo"));
  let page = await openCounted(session);

  await waitFor(async () => (await cardOf(page, GOOD)).width === 320, 30000, "the poster shown");
  await waitFor(async () => (await cardOf(page, BROKEN)).failed, 30000, "the broken clip given up");
  const good = await cardOf(page, GOOD);
  const file = (await page.evaluate(() => invoke("list_saved_clips", { directory: null })))
    .clips.find((c) => c.file_name === GOOD).poster_path;
  assert.ok(file.startsWith(session.app.sandbox.root), "kept in the user's data folder: " + file);
  assert.strictEqual(good.src, await page.evaluate((f) => convertFileSrc(f), file));
  assert.match(good.src, /\/asset\//);
  assert.strictEqual(execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name,width,height",
    "-of", "csv=p=0", file]).toString().trim(), "mjpeg,320,180");
  assert.deepStrictEqual(await cardOf(page, BROKEN),
    { src: "", hidden: true, width: 0, canvas: false, failed: true, path: null }, "the placeholder");
  assert.deepStrictEqual(await page.evaluate(() => window.__counts), { videos: 0, drawn: 0 }, "no decode on the page");

  // Hover still plays the clip itself.
  await page.locator(".clip-card", { hasText: "Clip_2s_good" }).locator(".clip-thumb").hover();
  await waitFor(() => page.locator(".clip-card", { hasText: "Clip_2s_good" }).locator("video")
    .evaluate((v) => !v.paused && v.currentTime > 0), 15000, "hover playing");
  await page.mouse.move(2, 2);

  const made = fs.statSync(file).mtimeMs;
  await session.restart();
  page = await openCounted(session);
  await waitFor(async () => (await cardOf(page, GOOD)).width === 320, 15000, "the poster after a restart");
  const again = await cardOf(page, GOOD);
  assert.strictEqual(again.path, file, "listed as ready at once");
  assert.strictEqual(again.src, good.src);
  assert.strictEqual(fs.statSync(file).mtimeMs, made, "the file made before is reused");
  assert.strictEqual(fs.readdirSync(path.dirname(file)).filter((f) => f.endsWith(".jpg")).length, 1);
});
