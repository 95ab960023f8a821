// What the page benchmarks share: their command-line options, the median, one run of the
// real application with headless Chromium on it (the e2e fixture's session), closed
// afterwards and failing the process on any error or page error, and one run of it on the
// desktop host (WebKitGTK) on an Xvfb display of its own, driven through its test hook, and a 1080p60
// clip put where the library lists it, and the plain libsoup static file server of the build
// (static_file_peer) that stands beside the application as the peer a user would pick. One
// benchmark's thread.
"use strict";

const { execFileSync, spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const fixture = require(path.join(__dirname, "../tests/e2e/fixture.js"));

// The value after "--name" on the command line (a number where `fallback` is one), else
// `fallback`.
function option(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  if (at < 0) return fallback;
  return typeof fallback === "number" ? Number(process.argv[at + 1]) : process.argv[at + 1];
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `body(session)` in a fresh session started with `sessionOptions`; a failure or a
// page error exits with 1.
function runWithSession(body, sessionOptions = {}) {
  const run = async () => {
    const session = await fixture.startSession(sessionOptions);
    try {
      await body(session);
      session.check(require("node:assert"));
    } finally {
      await session.close();
    }
  };
  run().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// The desktop host's page through its test hook: the script's value, or throws its error.
async function inWebKit(hook, script) {
  const answer = await fixture.socketLine(hook, { window: "main", script });
  if (!("ok" in answer)) throw new Error("the test hook answered " + JSON.stringify(answer));
  return answer.ok;
}

// A benchmark's WebKitGTK half without Xvfb: says so and exits with 77, which ctest
// takes as skipped.
function skipWebKit() {
  console.log("WebKitGTK: skipped, Xvfb is not installed (Debian package xvfb)");
  process.exitCode = 77;
}

// An Xvfb display of its own, its files in `dir`: the server picks a free display number
// itself (-displayfd) and writes it once it is ready, so runs beside each other never take
// the same one (xvfb-run -a picks a number before its server holds it, and two picking at
// once could take the same). The authority file holds one cookie good for any display number
// (family "wild"). Answers the display's environment and how to end the server.
async function startXvfb(dir) {
  const u16 = (n) => Buffer.from([n >> 8, n & 0xff]);
  const scheme = Buffer.from("MIT-MAGIC-COOKIE-1");
  const cookie = crypto.randomBytes(16);
  const authority = path.join(dir, "Xauthority");
  fs.writeFileSync(authority, Buffer.concat([u16(0xffff), u16(0), u16(0), u16(scheme.length), scheme,
    u16(cookie.length), cookie]), { mode: 0o600 });
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-auth", authority],
    { detached: true, stdio: ["ignore", "ignore", "pipe", "pipe"] });
  let ended = false;
  const exited = new Promise((resolve) => server.on("exit", (code) => { ended = true; resolve(code); }));
  let number = "", log = "";
  server.stdio[3].setEncoding("utf8");
  server.stdio[3].on("data", (c) => (number += c));
  server.stderr.on("data", (c) => (log += c));
  server.on("error", (e) => (log += "error " + e.message + "\n"));
  const stop = () => fixture.stopGroup(server, exited);
  try {
    // On two loaded cores its start has taken more than 15 s.
    await fixture.waitFor(() => {
      if (ended) throw new Error("Xvfb ended before it gave a display");
      return number.includes("\n");
    }, 60000, "Xvfb's display number");
  } catch (e) {
    await stop();
    throw new Error(e.message + "\n" + log);
  }
  return { env: { DISPLAY: ":" + number.split("\n")[0], XAUTHORITY: authority }, stop };
}

// The host's log line when WebKitGTK's web process dies under the page, or hangs and the
// host ends it.
const WEB_PROCESS_CRASHED = /the page's web process ended \((crashed|stopped answering)\)/;

// Runs `body(hook)` against the program on the desktop host, on an Xvfb display of its own
// (startXvfb), in a fresh sandbox that `prepare(sandbox)` may fill first; answers the
// body's value, or null without Xvfb. A failure, or a page error in the program's
// output, throws with that output. A run whose failure came with WebKitGTK's web process
// crashing or hanging (its media pipeline and compositor, outside this program) is said and
// made once more from the start; a second one fails.
async function withWebKit(body, prepare = () => {}) {
  try {
    return await withWebKitOnce(body, prepare);
  } catch (e) {
    if (!WEB_PROCESS_CRASHED.test(String(e && e.message))) throw e;
    console.log("WebKitGTK: its web process crashed or hung during the run (" + String(e.message).split("\n")[0] +
      "); the run starts again in a fresh sandbox");
    return withWebKitOnce(body, prepare);
  }
}

async function withWebKitOnce(body, prepare) {
  const sandbox = fixture.makeSandbox(undefined, { ORVEX_HOST: "gtk", NO_AT_BRIDGE: "1" });
  if (!sandbox.env.PATH.split(":").some((dir) => fs.existsSync(path.join(dir, "Xvfb")))) {
    fs.rmSync(sandbox.root, { recursive: true, force: true });
    return null;
  }
  let display = null, child = null, exited = null;
  try {
    prepare(sandbox);
    const hook = path.join(sandbox.root, "hook.sock");
    sandbox.env.ORVEX_GTK_TEST_SOCKET = hook;
    display = await startXvfb(sandbox.root);
    child = spawn(fixture.APP, ["--skip-update"], { env: { ...sandbox.env, ...display.env }, detached: true,
      stdio: ["ignore", "pipe", "pipe"] });
    exited = new Promise((resolve) => child.on("exit", resolve));
    let output = "";
    for (const stream of [child.stdout, child.stderr]) stream.on("data", (c) => (output += c));
    const value = await body(hook).catch((e) => { throw new Error(e.message + "\n" + output); });
    if (output.includes("page error")) throw new Error("a page error in WebKitGTK:\n" + output);
    return value;
  } finally {
    if (child) await fixture.stopGroup(child, exited);
    if (display) await display.stop();
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
}

// A 1080p60 H.264 + AAC clip of `seconds`, named as the engine names its clips, made by
// ffmpeg in a fresh temporary folder that the caller removes.
function makeClip1080p60(seconds, tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-" + tag + "-"));
  const out = path.join(dir, "Clip_1080p60_" + Date.now() + ".mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-f", "lavfi", "-i",
    "sine=frequency=330:sample_rate=48000", "-t", String(seconds), "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out]);
  return out;
}

// Puts a clip into a sandbox's clips folder, where the library lists it.
function copyIntoClips(sandbox, clip) {
  const folder = path.join(sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(clip, path.join(folder, path.basename(clip)));
}

// The build's static file server on folder `root`: its address ("http://127.0.0.1:<port>/")
// and how to end it (the server ends when its standard input closes).
async function startStaticPeer(root) {
  const build = process.env.ORVEX_BUILD_DIR || path.join(__dirname, "../build");
  const child = spawn(path.join(build, "bench", "static_file_peer"), ["--root=" + root], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let out = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (c) => (out += c));
  child.on("error", (e) => (out = "error " + e.message + "\n"));
  const first = await fixture.waitFor(() => (out.includes("\n") ? out.split("\n")[0] : null), 30000, "static_file_peer's port");
  if (!/^\d+$/.test(first)) throw new Error("static_file_peer did not start: " + first);
  return { url: "http://127.0.0.1:" + first + "/", close: () => (child.stdin.end(), exited) };
}

module.exports = { option, median, runWithSession, fixture, inWebKit, withWebKit, startXvfb, skipWebKit, makeClip1080p60, copyIntoClips,
  startStaticPeer };
