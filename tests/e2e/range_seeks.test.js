// The user's own Chromium reading a clip by ranges while a video of it seeks: 2,000 range
// requests, half of them open-ended and dropped after their first bytes as the media
// loader drops a range at a seek (the browser then closes their connections), half read
// whole on kept connections. The host closes none of the browser's live connections: no
// request fails but those the page or the browser aborted, every range is answered as
// asked, the video plays on and lands its seeks, and the host's log names no connection as
// one "not of the user's own processes" (a connection whose client had already gone when
// the host took it is told apart, and costs nothing).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startSession } = require("./fixture.js");

const RANGES = 2000;

test("range requests of video seeks close no live connection", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const folder = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fs.mkdirSync(folder, { recursive: true });
  const clip = path.join(folder, "Clip_seeks.mp4");
  // A key frame every second, 2 Mbit/s: each seek far from the last needs bytes of its own.
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "60",
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-b:v", "2M", "-pix_fmt", "yuv420p", "-an", "-y", clip]);
  const page = await session.open();

  let ranges = 0;
  const failed = [];
  page.on("request", (r) => { if (r.url().includes("/asset/")) ranges += 1; });
  page.on("requestfailed", (r) => {
    const why = (r.failure() || {}).errorText || "";
    if (why !== "net::ERR_ABORTED") failed.push(why + ": " + r.url());
  });
  const src = await page.evaluate((f) => convertFileSrc(f), clip);

  // A video seeks the clip over and over (every fifth seek waits until it lands, the others
  // are cut short by the next), while the page asks for ranges of it as the media loader
  // does: eight at a time, half of them open-ended and dropped after their first bytes (the
  // browser then closes their connections), half of 64 KiB read whole on kept connections.
  await page.evaluate((src) => {
    const video = document.createElement("video");
    video.muted = true;
    video.preload = "auto";
    document.body.appendChild(video);
    window.__seeks = { landed: 0, failed: null, stop: false };
    video.addEventListener("error", () => { window.__seeks.failed = String(video.error && video.error.message); });
    window.__seeks.done = (async () => {
      const loaded = new Promise((ok) => video.addEventListener("loadedmetadata", ok, { once: true }));
      video.src = src;
      await loaded;
      for (let i = 0; !window.__seeks.stop && !window.__seeks.failed; i += 1) {
        const seeked = new Promise((ok) => video.addEventListener("seeked", ok, { once: true }));
        video.currentTime = Math.random() * video.duration;
        if (i % 5 === 4) {
          await seeked;
          window.__seeks.landed += 1;
        } else {
          await new Promise((ok) => setTimeout(ok, 30));
        }
      }
    })();
  }, src);
  const size = fs.statSync(clip).size;
  const wrong = [];
  for (let round = 1; ranges < RANGES; round += 1) {
    wrong.push(...await page.evaluate(async ({ src, round, size }) => {
      const wrong = [];
      const one = async (n) => {
        const first = Math.floor(Math.random() * (size - 65536));
        const open = n % 2 === 0;
        const res = await fetch(src + "?range=" + round + "." + n,
          { headers: { Range: open ? "bytes=" + first + "-" : "bytes=" + first + "-" + (first + 65535) } });
        const expected = "bytes " + first + "-" + (open ? size - 1 : first + 65535) + "/" + size;
        if (res.status !== 206 || res.headers.get("Content-Range") !== expected) {
          wrong.push(res.status + " " + res.headers.get("Content-Range") + " for " + expected);
        }
        if (open) {
          const reader = res.body.getReader();
          await reader.read();
          await reader.cancel();
        } else if ((await res.arrayBuffer()).byteLength !== 65536) {
          wrong.push("a short range at " + first);
        }
      };
      for (let n = 0; n < 200; n += 8) await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map((k) => one(n + k)));
      return wrong;
    }, { src, round, size }));
  }
  const seeks = await page.evaluate(async () => {
    window.__seeks.stop = true;
    await window.__seeks.done;
    return { landed: window.__seeks.landed, failed: window.__seeks.failed };
  });

  assert.deepStrictEqual(wrong, [], "every range is answered as asked");
  assert.strictEqual(seeks.failed, null, "the video plays on");
  assert.ok(seeks.landed > 0, "seeks landed");
  assert.deepStrictEqual(failed, [], "no request failed but those the browser aborted");
  const closed = session.app.output.split("\n").filter((l) => l.includes("not of the user's own processes"));
  assert.deepStrictEqual(closed, [], "no connection of the user's own browser was closed");
  t.diagnostic(ranges + " range requests, " + seeks.landed + " seeks landed; lines of connections whose client had gone: " +
    session.app.output.split("\n").filter((l) => l.includes("its client had already gone")).length);
  session.check(assert);
});
