// What the page benchmarks share: their command-line options, the median, one run of the
// real application with headless Chromium on it (the e2e fixture's session), closed
// afterwards and failing the process on any error or page error, and one run of it on the
// desktop host (WebKitGTK) under xvfb-run, driven through its test hook, and a 1080p60
// clip put where the library lists it, and the plain libsoup static file server of the build
// (static_file_peer) that stands beside the application as the peer a user would pick. One
// benchmark's thread.
"use strict";

const { execFileSync, spawn } = require("node:child_process");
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

// A benchmark's WebKitGTK half without xvfb-run: says so and exits with 77, which ctest
// takes as skipped.
function skipWebKit() {
  console.log("WebKitGTK: skipped, xvfb-run is not installed (Debian package xvfb)");
  process.exitCode = 77;
}

// The host's log line when WebKitGTK's web process dies under the page, or hangs and the
// host ends it.
const WEB_PROCESS_CRASHED = /the page's web process ended \((crashed|stopped answering)\)/;

// Runs `body(hook)` against the program on the desktop host, on an Xvfb display of its own
// through xvfb-run, in a fresh sandbox that `prepare(sandbox)` may fill first; answers the
// body's value, or null without xvfb-run. A failure, or a page error in the program's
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
  if (!sandbox.env.PATH.split(":").some((dir) => fs.existsSync(path.join(dir, "xvfb-run")))) {
    fs.rmSync(sandbox.root, { recursive: true, force: true });
    return null;
  }
  prepare(sandbox);
  const hook = path.join(sandbox.root, "hook.sock");
  sandbox.env.ORVEX_GTK_TEST_SOCKET = hook;
  // Its authority file in the sandbox: xvfb-run's own temporary folder would outlive the
  // process group's end.
  const child = spawn("xvfb-run", ["-a", "-f", path.join(sandbox.root, "Xauthority"),
    "-s", "-screen 0 1920x1080x24 -nolisten tcp", fixture.APP, "--skip-update"],
    { env: sandbox.env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let output = "";
  for (const stream of [child.stdout, child.stderr]) stream.on("data", (c) => (output += c));
  try {
    const value = await body(hook).catch((e) => { throw new Error(e.message + "\n" + output); });
    if (output.includes("page error")) throw new Error("a page error in WebKitGTK:\n" + output);
    return value;
  } finally {
    await fixture.stopGroup(child, exited);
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

module.exports = { option, median, runWithSession, fixture, inWebKit, withWebKit, skipWebKit, makeClip1080p60, copyIntoClips,
  startStaticPeer };
