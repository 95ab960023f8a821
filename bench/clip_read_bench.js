// A clip's bytes read into the page, beside a bare page fetching a static file of the same
// size, in the same browser:
//   - Chromium (the http host): the app's page calls invoke("read_clip_file_bytes") on a
//     clip of --mb MB (default 40) in the library's folder as the page does (a request), and
//     as one socket message, from the call to its bytes in an ArrayBuffer; the peer is a bare page of a trivial static server (node's http on
//     127.0.0.1, the file streamed from disk) fetching the same file to an ArrayBuffer. The
//     pages are opened bare, with no listener of the test driver on their answers (which
//     would slow byte transfers), and only evaluated.
//   - WebKitGTK (the desktop host under xvfb-run, through its test hook): the same command
//     in the app's window, beside a fetch of the same file through the host's /asset/ road
//     (no static server is reachable from the app's own pages there).
// The sides of each browser run in turn for --rounds R (default 7), the first side
// rotating; min and median ms of each, their ratio and the load average are printed.
// Usage: node bench/clip_read_bench.js [--browser chromium|webkitgtk|both] [--mb 40] [--rounds 7]
// One script thread; every wait is bounded.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { option, median, inWebKit, withWebKit, skipWebKit, copyIntoClips } = require("./page_bench.js");

const fixed = (v, digits = 0) => v.toFixed(digits);
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(" ");

// The page reads a clip as a request ({request: true}: its answer is the body of a POST to
// /invoke); the same call as one message (the socket's, or a script's in WebKitGTK) beside it.
const REQUEST = { request: true };
const READ = "the page's read_clip_file_bytes (as a request)";
const SOCKET = "the same over the page's socket";
const SCRIPT = "the same as a script message";

// The page script of one read: its milliseconds, after checking the length.
const readScript = (file, size, options) => `(async () => {
  const t0 = performance.now();
  const bytes = await window.__ORVEX__.invoke("read_clip_file_bytes", { filePath: ${JSON.stringify(file)} }, ${JSON.stringify(options || {})});
  const ms = performance.now() - t0;
  if (bytes.byteLength !== ${size}) throw new Error("read " + bytes.byteLength + " bytes");
  return ms;
})()`;
const fetchScript = (url, size) => `(async () => {
  const t0 = performance.now();
  const bytes = await (await fetch(${JSON.stringify(url)}, { cache: "no-store" })).arrayBuffer();
  const ms = performance.now() - t0;
  if (bytes.byteLength !== ${size}) throw new Error("fetched " + bytes.byteLength + " bytes");
  return ms;
})()`;

// A static server of one file at /clip.mp4, and a blank page at /.
async function startStatic(file) {
  const server = http.createServer((req, res) => {
    if (req.url !== "/clip.mp4") return res.end("<!doctype html><title>bare</title>");
    res.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": fs.statSync(file).size, "Cache-Control": "no-store" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: "http://127.0.0.1:" + server.address().port + "/", close: () => server.close() };
}

// R rounds of the two sides in turn, the first rotating: each side's milliseconds.
async function interleave(rounds, sides) {
  const times = sides.map(() => []);
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < sides.length; i++) {
      const at = (i + r) % sides.length;
      times[at].push(await sides[at]());
    }
  }
  return times;
}

// Each side's min and median, and its ratio to the last side (the static fetch).
function print(name, labels, times) {
  console.log(name + " (load average " + load() + "):");
  const peer = times[times.length - 1];
  labels.forEach((label, i) => {
    let line = "  " + label + ": min " + fixed(Math.min(...times[i])) + " ms, median " + fixed(median(times[i])) + " ms";
    if (i < labels.length - 1)
      line += "; to the static fetch: min " + fixed(Math.min(...times[i]) / Math.min(...peer), 2) + "x, median " +
        fixed(median(times[i]) / median(peer), 2) + "x";
    console.log(line);
  });
}

async function chromium(clip, size, rounds) {
  const session = await startSession();
  const server = await startStatic(clip);
  try {
    copyIntoClips(session.app.sandbox, clip);
    const file = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo", path.basename(clip));
    const page = await session.context.newPage();
    await page.goto(session.app.pageUrl("main"));
    await waitFor(() => page.evaluate(() => typeof state === "object" && (state.clips || []).length > 0), 30000, "the clip listed");
    const bare = await session.context.newPage();
    await bare.goto(server.url);
    const times = await interleave(rounds, [
      () => page.evaluate(readScript(file, size, REQUEST)),
      () => page.evaluate(readScript(file, size)),
      () => bare.evaluate(fetchScript(server.url + "clip.mp4", size)),
    ]);
    print("Chromium", [READ, SOCKET, "a bare page's fetch of the file from a static server"], times);
  } finally {
    server.close();
    await session.close();
  }
}

async function webkit(clip, size, rounds) {
  let file = null;
  const done = await withWebKit(async (hook) => {
    const run = (script) => inWebKit(hook, "return " + script + ";");
    await waitFor(() => run("typeof state === 'object' && (state.clips || []).length > 0").catch(() => false), 30000,
      "the clip listed in WebKitGTK");
    const url = await run("window.__ORVEX__.convertFileSrc(" + JSON.stringify(file) + ")");
    // The hook answers within 10 s: a side starts in the page and is waited for there.
    const timed = async (script) => {
      await run("(window.__clipRead = {}, " + script + ".then((ms) => (window.__clipRead = { ms }), " +
        "(e) => (window.__clipRead = { err: String(e) })), true)");
      await waitFor(() => run("'ms' in window.__clipRead || 'err' in window.__clipRead").catch(() => false), 180000,
        "the read in WebKitGTK");
      const side = await run("window.__clipRead");
      if (side.err) throw new Error(side.err);
      return side.ms;
    };
    const times = await interleave(rounds, [() => timed(readScript(file, size, REQUEST)), () => timed(readScript(file, size)),
      () => timed(fetchScript(url, size))]);
    print("WebKitGTK", [READ, SCRIPT, "a fetch of the file through the host's /asset/ road"], times);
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
  try {
    console.log("A " + mb + " MB clip read into the page beside a static fetch of it, " + rounds + " rounds each:");
    if (browser !== "webkitgtk") await chromium(clip, size, rounds);
    if (browser !== "chromium") await webkit(clip, size, rounds);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
