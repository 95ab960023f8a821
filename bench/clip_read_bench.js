// A clip's bytes read into the page through the application's road, beside a static fetch of
// the same bytes from a plain libsoup static file server (static_file_peer, the peer a user
// would stand up), in the same browser:
//   - ours: the main page's invoke("read_clip_file_bytes", {filePath}, {request: true}) on a
//     clip of --mb MB (default 40) in the library's folder, as the page reads one (a POST to
//     /invoke whose answer streams the opened file), from the call to its bytes in an
//     ArrayBuffer;
//   - the peer: fetch() of the same file from the static server to an ArrayBuffer, in a page
//     of the server's own origin.
// Chromium (the http host) is driven over a bare DevTools pipe (devtools_pipe.js): no domain
// that copies response bodies is on, each read is timed in its page with performance.now()
// and the figure read back. In WebKitGTK (the desktop host on an Xvfb display of its own, through
// its test hook) the peer's page is a frame of the app's window, asked for a fetch by postMessage;
// there ours is also paired with a fetch of the file through the host's /asset/ road, which
// shares its engine road (a custom scheme's answer, passed on 8 KB at a time).
// Each round runs the two sides once, ours first in even rounds and the peer first in odd
// ones, after one read of each that is not counted (the file in the page cache, the
// connections open); printed: each side's min and median ms, the min and median of the
// rounds' ratios ours / peer (the goal: at most 1.5x at the median), the load average.
// Usage: node bench/clip_read_bench.js [--browser chromium|webkitgtk|both] [--mb 40] [--rounds 7]
// Needs static_file_peer from the build ($ORVEX_BUILD_DIR, else build/). One script thread;
// every wait is bounded.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { App, makeSandbox, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, inWebKit, withWebKit, skipWebKit, copyIntoClips, startStaticPeer } = require("./page_bench.js");
const { pipeBrowser } = require("./devtools_pipe.js");

const PEER_PAGE = "peer.html";

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(" ");

// The page script of one read (ours) or fetch (the peer's): its milliseconds, after checking
// the length.
const readScript = (file, size) => `(async () => {
  const t0 = performance.now();
  const bytes = await window.__ORVEX__.invoke("read_clip_file_bytes", { filePath: ${JSON.stringify(file)} }, { request: true });
  const ms = performance.now() - t0;
  if (bytes.byteLength !== ${size}) throw new Error("read " + bytes.byteLength + " bytes");
  return ms;
})()`;
const fetchFrom = (urlExpression, sizeExpression) => `(async () => {
  const t0 = performance.now();
  const bytes = await (await fetch(${urlExpression}, { cache: "no-store" })).arrayBuffer();
  const ms = performance.now() - t0;
  if (bytes.byteLength !== ${sizeExpression}) throw new Error("fetched " + bytes.byteLength + " bytes");
  return ms;
})()`;
const fetchScript = (url, size) => fetchFrom(JSON.stringify(url), size);

// The peer's page: fetches the clip when its parent asks ({url, size}) and answers its ms or
// its error (WebKitGTK's frame); in Chromium it is only evaluated in.
const PEER_HTML = `<!doctype html><title>peer</title><script>
addEventListener("message", async (e) => {
  try {
    e.source.postMessage({ clipRead: { ms: await ${fetchFrom("e.data.url", "e.data.size")} } }, "*");
  } catch (err) {
    e.source.postMessage({ clipRead: { err: String(err) } }, "*");
  }
});
</script>`;

// One warm-up of each side, then `rounds` rounds of both, the first side alternating: each
// side's milliseconds, round by round.
async function paired(rounds, ours, peer) {
  await ours();
  await peer();
  const times = { ours: [], peer: [] };
  for (let r = 0; r < rounds; r++) {
    for (const side of r % 2 ? ["peer", "ours"] : ["ours", "peer"]) times[side].push(await (side === "ours" ? ours : peer)());
    console.log("  round " + (r + 1) + ": ours " + times.ours[r].toFixed(0) + " ms, peer " + times.peer[r].toFixed(0) +
      " ms, ratio " + (times.ours[r] / times.peer[r]).toFixed(2) + "x (load average " + load() + ")");
  }
  return times;
}

function print(name, peerLabel, times) {
  const ms = (list) => "min " + Math.min(...list).toFixed(0) + " ms, median " + median(list).toFixed(0) + " ms";
  const ratios = times.ours.map((t, i) => t / times.peer[i]);
  console.log(name + " (load average " + load() + "):");
  console.log("  the page's read_clip_file_bytes (POST /invoke): " + ms(times.ours));
  console.log("  " + peerLabel + ": " + ms(times.peer));
  console.log("  ratio ours / peer, paired by round: min " + Math.min(...ratios).toFixed(2) + "x, median " +
    median(ratios).toFixed(2) + "x (goal: at most 1.50x at the median)");
}

async function chromium(clip, size, rounds, peer) {
  const sandbox = makeSandbox();
  copyIntoClips(sandbox, clip);
  const file = path.join(sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo", path.basename(clip));
  const app = new App(sandbox, 0, ["--skip-update"]);
  const browser = await pipeBrowser();
  try {
    await app.start();
    const page = await browser.open(app.pageUrl("main"));
    await page.until("typeof state === 'object' && (state.clips || []).length > 0");
    const bare = await browser.open(peer.url + PEER_PAGE);
    await bare.until("document.readyState === 'complete'");
    console.log("Chromium, rounds:");
    const times = await paired(rounds, () => page.evaluate(readScript(file, size)),
      () => bare.evaluate(fetchScript(peer.url + path.basename(clip), size)));
    print("Chromium", "a page's fetch of the file from a libsoup static server", times);
  } finally {
    await browser.close();
    await app.stop();
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
}

// A side in WebKitGTK: `start` begins it in the page, which puts its {ms} or {err} in
// window.__clipRead; it is waited for there (the hook answers within 10 s).
async function timedInWebKit(run, start) {
  await run("(window.__clipRead = {}, " + start + ", true)");
  await waitFor(() => run("'ms' in window.__clipRead || 'err' in window.__clipRead").catch(() => false), 180000,
    "the read in WebKitGTK");
  const side = await run("window.__clipRead");
  if (side.err) throw new Error(side.err);
  return side.ms;
}

// In the app's window: a hidden frame of the peer's page, whose answers land in __clipRead.
const PEER_FRAME = (url) => `new Promise((resolve) => {
  addEventListener("message", (e) => { if (e.data && e.data.clipRead) window.__clipRead = e.data.clipRead; });
  const frame = document.createElement("iframe");
  frame.id = "clip-read-peer";
  frame.style.display = "none";
  frame.onload = () => resolve(true);
  frame.src = ${JSON.stringify(url)};
  document.body.appendChild(frame);
})`;
const FRAME_FETCH = (url, size) => `document.getElementById("clip-read-peer").contentWindow.postMessage(
  { url: ${JSON.stringify(url)}, size: ${size} }, "*")`;
const IN_PAGE = (script) => script + ".then((ms) => (window.__clipRead = { ms }), (e) => (window.__clipRead = { err: String(e) }))";

async function webkit(clip, size, rounds, peer) {
  let file = null;
  const done = await withWebKit(async (hook) => {
    const run = (script) => inWebKit(hook, "return " + script + ";");
    await waitFor(() => run("typeof state === 'object' && (state.clips || []).length > 0").catch(() => false), 30000,
      "the clip listed in WebKitGTK");
    await run(PEER_FRAME(peer.url + PEER_PAGE));
    console.log("WebKitGTK, rounds:");
    const times = await paired(rounds, () => timedInWebKit(run, IN_PAGE(readScript(file, size))),
      () => timedInWebKit(run, FRAME_FETCH(peer.url + path.basename(clip), size)));
    print("WebKitGTK", "a fetch of the file from a libsoup static server, in a frame of its origin", times);
    // The same engine road as ours (a custom scheme's answer, which WebKit passes on 8 KB at
    // a time): tells the engine's share of the gap from the command's.
    const asset = await run("window.__ORVEX__.convertFileSrc(" + JSON.stringify(file) + ")");
    console.log("WebKitGTK beside the /asset/ road, rounds:");
    const road = await paired(rounds, () => timedInWebKit(run, IN_PAGE(readScript(file, size))),
      () => timedInWebKit(run, IN_PAGE(fetchScript(asset, size))));
    print("WebKitGTK", "a fetch of the same file through the host's /asset/ road (orvex://)", road);
    return true;
  }, (sandbox) => {
    copyIntoClips(sandbox, clip);
    file = path.join(sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo", path.basename(clip));
  });
  if (done === null) skipWebKit();
}

async function main() {
  const browser = option("browser", "both");
  const mb = option("mb", 40);
  const rounds = option("rounds", 7);
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  if (!(mb > 0 && mb <= 50) || !(rounds >= 1)) throw new Error("--mb takes 1 to 50 (the read's cap), --rounds a positive number");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-clipread-"));
  const clip = path.join(dir, "Read_Bench_" + Date.now() + ".mp4");
  const size = Math.round(mb * 1e6);
  fs.writeFileSync(clip, crypto.randomBytes(size));
  fs.writeFileSync(path.join(dir, PEER_PAGE), PEER_HTML);
  const peer = await startStaticPeer(dir);
  try {
    console.log("A " + mb + " MB clip read into the page beside a static fetch of it, " + rounds + " paired rounds " +
      "(load average " + load() + "):");
    if (browser !== "webkitgtk") await chromium(clip, size, rounds, peer);
    if (browser !== "chromium") await webkit(clip, size, rounds, peer);
  } finally {
    await peer.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
