// The README's First run, followed as a new user would, with a browser on the http host:
// the program started as `make run` starts it without a display (the built-in desktop, the
// update splash first), the run file the log names, a window's address printed by the
// README's command, the splash handing over to "main", the buffer arming by itself, the
// README's save-hotkey command run as written, the clip read by ffprobe, Ctrl+C, and a
// reload of the ended run's page. The program and the README's commands share a PID
// namespace of their own, so `pgrep -nx orvex` finds this program whatever else runs here.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { launchChromium } = require("./chromium.js");
const { makeSandbox, freePort, waitFor, within, APP } = require("./fixture.js");

const ROOT = path.resolve(__dirname, "../..");
const BUILD = process.env.ORVEX_BUILD_DIR || path.join(ROOT, "build");
const SHOTS = path.join(BUILD, "e2e-screenshots");

// The shell commands of the README's First run, one a code line.
function readmeCommands() {
  const readme = fs.readFileSync(path.join(ROOT, "README.md"), "utf8");
  const part = readme.slice(readme.indexOf("## First run"), readme.indexOf("\n## ", readme.indexOf("## First run") + 5));
  return [...part.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1].trim());
}

function namespaceWorks() {
  try {
    execFileSync("unshare", ["--pid", "--fork", "--mount-proc", "true"], { stdio: "ignore" });
    return true;
  } catch (e) {
    return false;
  }
}

// The program as `make run` starts it, in a PID namespace of its own.
function startProgram(env) {
  const child = spawn("unshare", ["--pid", "--fork", "--mount-proc", "--kill-child", APP], { env, detached: true,
    stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, output: "", exited: new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal }))) };
  for (const stream of [child.stdout, child.stderr]) stream.on("data", (c) => (run.output += c));
  // The program itself: unshare's one child.
  run.pid = () => {
    try {
      return Number(fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, "utf8").trim().split(" ")[0]) || 0;
    } catch (e) {
      return 0;
    }
  };
  return run;
}

// A README command run in the program's namespace, from a folder whose build/ is ours.
function inNamespace(run, command, env, cwd) {
  return execFileSync("nsenter", ["--target", String(run.pid()), "--pid", "--mount", "sh", "-c", `cd '${cwd}' && ${command}`],
    { env, encoding: "utf8", timeout: 20000 });
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png") });
}

test("the README's First run, step by step", async (t) => {
  if (!namespaceWorks()) return t.skip("no PID namespace can be made here");
  const [addressCommand, hotkeyCommand] = readmeCommands();
  assert.match(addressCommand, /http-\*\.json/);
  assert.match(hotkeyCommand, /orvex-simctl --pid "\$\(pgrep -nx orvex\)"/);

  const sandbox = makeSandbox(null, {});
  delete sandbox.env.ORVEX_SIM_DESKTOP; // the built-in desktop, a game in front
  sandbox.env.ORVEX_RUN_FILE = ""; // the run file of the README, named in the log
  sandbox.env.ORVEX_HTTP_PORT = String(await freePort());
  sandbox.env.ORVEX_UPDATE_HOST = "127.0.0.1:" + (await freePort()); // nothing listens: the check answers offline
  delete sandbox.env.ORVEX_TEST_ENDPOINTS;
  const clone = path.join(sandbox.root, "clone");
  fs.mkdirSync(clone);
  fs.symlinkSync(BUILD, path.join(clone, "build"));

  let run = startProgram(sandbox.env);
  const browser = await launchChromium(["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"]);
  const errors = [];
  try {
    // 1. The log names the run file; it lists the splash's address.
    const runFile = await waitFor(() => (/run file (\S+\.json)/.exec(run.output) || [])[1], 30000, "the run file in the log");
    assert.strictEqual(runFile, path.join(sandbox.env.XDG_RUNTIME_DIR, "orvex", `http-1.json`), "the pid in its namespace");
    const listed = await waitFor(() => {
      try { return JSON.parse(fs.readFileSync(runFile, "utf8")).windows.updater; } catch (e) { return null; }
    }, 15000, "the splash's address");
    const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
    // The harness's bound for a page action on a loaded machine (Playwright's own is 30 s):
    // the splash loads while the engine already captures and encodes beside the other tests.
    context.setDefaultTimeout(120000);
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push("page error: " + e.message));
    await page.goto(listed, { waitUntil: "domcontentloaded" });
    // The splash stays at least 880 ms once drawn: caught on the way when the machine allows.
    if (await page.locator("#up-status").count()) await shot(page, "first-run-1-splash").catch(() => {});
    // The tab moves on to "main" by itself.
    await page.waitForURL(/\/w\/main\//, { timeout: 30000 });
    await page.waitForFunction(() => typeof state === "object" && document.readyState === "complete");
    await shot(page, "first-run-1-main");

    // The README's command prints main's address: the one this tab was sent to.
    const printed = inNamespace(run, addressCommand, sandbox.env, clone).trim().split("\n");
    assert.strictEqual(printed.length, 1, printed.join("\n"));
    assert.strictEqual(printed[0], JSON.parse(fs.readFileSync(runFile, "utf8")).windows.main);
    assert.strictEqual(new URL(printed[0]).pathname, new URL(page.url()).pathname);

    // 2. The buffer arms by itself.
    await page.waitForFunction(() => document.body.classList.contains("buffer-on"), null, { timeout: 60000 });
    await page.waitForFunction(() => /\d/.test(document.getElementById("top-status-label").textContent), null, { timeout: 30000 });
    await shot(page, "first-run-2-armed");

    // 3. The README's hotkey command, as written; 4. the clip in ~/Videos/RirovadUrezovo.
    const clips = path.join(sandbox.env.HOME, "Videos", "RirovadUrezovo");
    const answer = inNamespace(run, hotkeyCommand, sandbox.env, clone);
    assert.match(answer, /"ok":\s*true/);
    const clip = await waitFor(() => {
      const files = fs.existsSync(clips) ? fs.readdirSync(clips).filter((f) => /^Clip_30s_\d+\.mp4$/.test(f)) : [];
      return files[0] && path.join(clips, files[0]);
    }, 60000, "the saved clip");
    const probe = await waitFor(() => {
      try {
        return JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration:stream=codec_name",
          "-of", "json", clip], { encoding: "utf8" }));
      } catch (e) { return null; }
    }, 30000, "a clip ffprobe reads");
    assert.strictEqual(probe.streams[0].codec_name, "h264");
    assert.ok(Number(probe.format.duration) > 0.5, probe.format.duration);
    await page.evaluate(() => switchTab("library"));
    await page.waitForFunction(() => document.querySelectorAll("#clip-grid .clip-card, #clip-grid [data-path]").length > 0,
      null, { timeout: 30000 }).catch(() => {});
    await shot(page, "first-run-4-clip");

    // 5. Ctrl+C ends it; the tab says so.
    process.kill(run.pid(), "SIGINT");
    const ended = await within(run.exited, 30000);
    assert.ok(ended, "the program ended on Ctrl+C");
    assert.ok(!fs.existsSync(runFile), "its run file is gone");

    // A reload of the ended run's tab after a restart: the page says where to go, no token.
    const oldToken = new URL(listed).searchParams.get("token");
    run = startProgram(sandbox.env);
    const newFile = await waitFor(() => (/run file (\S+\.json)/.exec(run.output) || [])[1], 30000, "the new run file");
    const newToken = await waitFor(() => {
      try { return JSON.parse(fs.readFileSync(newFile, "utf8")).token; } catch (e) { return null; }
    }, 15000, "the new run's token");
    const reloaded = await page.reload();
    assert.strictEqual(reloaded.status(), 403);
    const html = await page.content();
    assert.match(await page.title(), /Orvex restarted/);
    assert.ok(html.includes(newFile), "it names the run file");
    assert.ok(html.includes("/w/main/"), "it shows how to print main's address");
    assert.ok(!html.includes(oldToken) && !html.includes(newToken), "no token in it");
    const look = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor,
      getComputedStyle(document.querySelector("h1")).backgroundImage]);
    assert.deepStrictEqual(look[0], "rgb(7, 6, 13)");
    assert.match(look[1], /linear-gradient/);
    await shot(page, "reload-after-restart");
    assert.deepStrictEqual(errors, []);
  } catch (e) {
    // What the program said (the log it writes to its output) goes with the failure.
    e.message += "\nthe program's output (its last 4,000 characters):\n" + run.output.slice(-4000);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    try { process.kill(-run.child.pid, "SIGTERM"); } catch (e) { /* ended */ }
    await within(run.exited, 10000);
    try { process.kill(-run.child.pid, "SIGKILL"); } catch (e) { /* ended */ }
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
});
