// scripts/hosted start as another local user sees it: a watcher of another uid (nobody)
// reads every process's command line while a throw-away cluster is made and the program
// checked, and strace records every command the start runs; neither may hold the run's
// key or the database role's password. Starts one cluster (port 0) and stops it.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const SCRIPT = path.resolve(__dirname, "../../scripts/hosted");
const BINARY = process.env.ORVEX_HOSTED_BINARY;
const NOBODY = 65534;

// Reads /proc/*/cmdline over and over and prints each command line it has not seen,
// until its standard input closes.
const WATCHER = `
const fs = require("fs");
const seen = new Set();
let running = true;
process.stdin.on("end", () => { running = false; });
process.stdin.resume();
function sweep() {
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let line;
    try { line = fs.readFileSync("/proc/" + pid + "/cmdline", "latin1").split("\\0").join(" "); } catch (e) { continue; }
    if (line && !seen.has(line)) { seen.add(line); process.stdout.write(line + "\\n"); }
  }
  if (running) setImmediate(sweep); else process.exit(0);
}
sweep();
`;

const ended = (child) => new Promise((resolve) => child.exitCode !== null ? resolve() : child.on("exit", resolve));

test("no command line of a start holds the run's key or the database role's password", async (t) => {
  if (process.getuid() !== 0) return t.skip("needs root to watch as a second user");
  assert.ok(BINARY, "ORVEX_HOSTED_BINARY names the built program");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-hosted-secrets-"));
  fs.chmodSync(dir, 0o711);
  const state = path.join(dir, "hosted.state");
  const trace = path.join(dir, "exec.trace");
  t.after(() => {
    spawnSync(SCRIPT, ["stop", "--state", state], { timeout: 120000 });
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const watcher = spawn(process.execPath, ["-e", WATCHER], { uid: NOBODY, gid: NOBODY, cwd: "/", stdio: ["pipe", "pipe", "inherit"] });
  let watched = "";
  watcher.stdout.on("data", (d) => { watched += d; });
  // The watcher is running once it has printed its own command line.
  for (let i = 0; i < 200 && !watched.includes("-e"); ++i) await new Promise((r) => setTimeout(r, 50));

  // strace follows the program and the database server after the start returns: it ends
  // when `stop` ends them.
  const traced = spawn("strace", ["-f", "-qq", "-s", "65536", "-e", "trace=execve", "-o", trace,
                                  SCRIPT, "start", "--state", state, "--port", "0", "--binary", BINARY],
                       { stdio: ["ignore", "inherit", "inherit"] });
  for (let i = 0; i < 2400 && !fs.existsSync(state) && traced.exitCode === null; ++i)
    await new Promise((r) => setTimeout(r, 50));
  watcher.stdin.end();
  await ended(watcher);
  assert.ok(fs.existsSync(state), "the cluster did not start");

  const facts = Object.fromEntries(fs.readFileSync(state, "utf8").trim().split("\n").map((l) => l.split(/=(.*)/s).slice(0, 2)));
  const password = fs.readFileSync(facts.HOSTED_PASSFILE, "utf8").trim().split(":").pop();
  const superPassword = fs.readFileSync(facts.HOSTED_SUPER_PASSFILE, "utf8").trim().split(":").pop();
  spawnSync(SCRIPT, ["stop", "--state", state], { timeout: 120000 });
  await ended(traced);

  const execs = fs.readFileSync(trace, "utf8");
  assert.match(execs, /execve\("[^"]*curl"/, "the trace saw the start's check");
  assert.match(execs, /execve\("[^"]*psql"/, "the trace saw the schema loaded");
  assert.match(watched, /initdb|pg_ctl|psql/, "the watcher saw the cluster made");
  for (const [what, secret] of [["key", facts.HOSTED_KEY], ["role's password", password],
                                ["superuser's password", superPassword]]) {
    assert.ok(secret && secret.length >= 32, what + " read back");
    assert.ok(!watched.includes(secret), "another user read the " + what + " on a command line");
    assert.ok(!execs.includes(secret), "a command ran with the " + what + " on its command line");
  }
});
