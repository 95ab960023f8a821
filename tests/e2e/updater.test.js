// The update splash of an ordinary start against the real application. Offline (the
// update host a closed local port) and against a local HTTPS update server offering the
// running version: the texts of the last progress event, the full bar and the settled
// ring, then the hand-over to the main window after the splash's floor of 880 ms from the
// start of the check; the splash's browser tab then moves on to the page of "main", which
// after its ✕ says the program has ended. A newer version on that server: a copy of the
// program in the sandbox replaces itself, starts the new file with "--just-updated" and
// ends, and the page never hands over.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { startSession, waitFor, freePort, App, APP } = require("./fixture.js");
const { startUpdateServer, offer } = require("./update_server.js");
const { unnamedControls } = require("./page_checks.js");

// What the splash page sends, receives and shows, reported to the test as it happens (a
// page binding), so it stays readable after the tab has moved on or the program has ended:
// the commands in order, each with the page's own time of sending (the gap between two is
// the page's, not how late the browser reported them), the answers by command, and the
// splash's state at each change.
async function watchSplash(page) {
  const seen = { calls: [], answers: {}, last: null };
  await page.exposeBinding("__splashReport", (source, kind, data) => {
    if (kind === "call") seen.calls.push(data);
    else if (kind === "answer") seen.answers[data.name] = data.answer;
    else seen.last = data;
  });
  await page.addInitScript(() => {
    if (!location.pathname.startsWith("/w/updater/")) return; // the splash's own, not the page after it
    const send = WebSocket.prototype.send;
    const names = new Map(); // call id -> command
    WebSocket.prototype.send = function (data) {
      try {
        const message = JSON.parse(data);
        if (message.name) {
          names.set(message.id, message.name);
          window.__splashReport("call", { name: message.name, at: performance.now() });
        }
      } catch (e) { /* not a command */ }
      if (!this.__splashAnswers) {
        this.__splashAnswers = true;
        this.addEventListener("message", (event) => {
          try {
            const { id, ...answer } = JSON.parse(event.data);
            if (names.has(id)) window.__splashReport("answer", { name: names.get(id), answer });
          } catch (e) { /* not an answer */ }
        });
      }
      return send.call(this, data);
    };
    const report = () => {
      const bar = document.getElementById("up-progress-bar");
      if (!bar) return;
      window.__splashReport("state", {
        texts: ["up-status", "up-detail", "up-ver-label"].map((id) => document.getElementById(id).textContent),
        bar: { indeterminate: bar.classList.contains("indeterminate"), width: bar.style.width },
        ready: document.getElementById("up-logo-stage").classList.contains("ready"),
      });
    };
    document.addEventListener("DOMContentLoaded", () => {
      new MutationObserver(report).observe(document.body,
        { subtree: true, childList: true, characterData: true, attributes: true });
      report();
    });
  });
  return seen;
}

async function openSplash(session) {
  const page = await session.context.newPage();
  page.on("pageerror", (e) => session.errors.push("page error: " + e.message));
  const seen = await watchSplash(page);
  await page.goto(session.app.pageUrl("updater"));
  return { page, seen };
}

const serverEnv = (server) => ({ ORVEX_UPDATE_HOST: server.host, ORVEX_UPDATE_CA_FILE: server.caFile });

const splashTexts = (page) => page.evaluate(() => ["up-status", "up-detail", "up-ver-label"]
  .map((id) => document.getElementById(id).textContent));

const HAND_OVERS = [
  {
    name: "offline", shot: "updater-offline", stage: "ready",
    texts: ["Starting Orvex…", "v0.2.1 • Offline mode", "v0.2.1"],
    async serve() { return { env: { ORVEX_UPDATE_HOST: "127.0.0.1:" + (await freePort()) } }; },
  },
  {
    name: "the update server offers the running version", shot: "updater-uptodate", stage: "uptodate",
    texts: ["Up to date", "Orvex v0.2.1 • Starting Studio…", "v0.2.1"],
    requests: ["/updates/latest.json"], // the offered file is never fetched
    async serve() {
      const server = await startUpdateServer();
      offer(server, "0.2.1", "MZ not fetched", "/download/Orvex-0.2.1.exe");
      return { server, env: serverEnv(server) };
    },
  },
];

for (const c of HAND_OVERS) {
  test("an ordinary start hands over to the main window: " + c.name, async (t) => {
    const { server, env } = await c.serve();
    const session = await startSession({ args: [], env });
    t.after(async () => {
      await session.close();
      if (server) server.close();
    });
    const { app } = session;

    const before = await app.windows();
    const shown = (label) => (before.find((w) => w.label === label) || {}).visible;
    assert.deepStrictEqual([shown("main"), shown("updater")], [false, true], "only the splash is shown at first");

    const { page, seen } = await openSplash(session);
    await page.setViewportSize({ width: 340, height: 390 });
    // The splash's last state, looked at while it shows (the tab moves on to "main" at least
    // 220 ms later; should it have moved already, the state kept at its end is read below).
    const onSplash = () => /\/w\/updater\//.test(page.url());
    await waitFor(() => splashTexts(page).then((x) => JSON.stringify(x) === JSON.stringify(c.texts),
      () => true), 30000, "the splash's last texts");
    // The picture and the scan, unless the tab moves on to "main" under them (a loaded
    // machine can take longer than the splash's last 220 ms).
    if (onSplash()) {
      try {
        await session.screenshot(page, c.shot);
        assert.deepStrictEqual(await unnamedControls(page, false), [], "an accessibility scan of the splash");
      } catch (e) {
        if (onSplash()) throw e;
      }
    }
    await waitFor(async () => {
      const windows = await app.windows();
      const main = windows.find((w) => w.label === "main");
      return main && main.visible && !windows.some((w) => w.label === "updater");
    }, 30000, "main shown and the updater window gone");
    // Its window gone, the splash's tab goes on to the page of "main".
    await page.waitForURL(/\/w\/main\//, { timeout: 30000 });
    const splash = seen.last;
    assert.deepStrictEqual(splash.texts, c.texts);
    assert.deepStrictEqual(splash.bar, { indeterminate: false, width: "100%" });
    assert.ok(splash.ready, "the ring turned green");

    const calls = seen.calls;
    const names = calls.map((s) => s.name);
    assert.deepStrictEqual(names, ["updater_get_version", "updater_check_and_run", "updater_finish_and_show_main"]);
    const held = Math.round(calls[2].at - calls[1].at);
    t.diagnostic("hand-over " + held + " ms after the check was sent");
    assert.ok(held >= 800, "the splash stays its floor after the check began (" + held + " ms)");

    const log = await app.invocations();
    const check = log.find((e) => e.command === "updater_check_and_run");
    const finish = log.find((e) => e.command === "updater_finish_and_show_main");
    assert.strictEqual(check.window, "updater");
    assert.deepStrictEqual(check.outcome, "ok");
    assert.ok(finish.called > check.answered, "the hand-over follows the check's answer");
    const last = (await app.events()).filter((e) => e.event === "updater://progress").pop();
    assert.strictEqual(last.payload.stage, c.stage);
    if (c.requests) assert.deepStrictEqual(server.requests, c.requests);

    // The tab now holds "main", a page as any other.
    await page.setViewportSize({ width: 1360, height: 860 });
    await page.waitForFunction(() => typeof state === "object" && document.readyState === "complete");
    assert.strictEqual(await page.textContent("#top-status-label"), "Idle");

    // ✕ ends the program; the tab says so instead of a page that looks alive.
    await page.click("#win-close");
    assert.ok(await app.exited.then(() => true));
    const notice = page.locator("#orvex-ended-notice");
    await notice.waitFor({ timeout: 10000 });
    assert.match(await notice.textContent(), /^Orvex has ended/);
    await session.screenshot(page, c.shot + "-ended");
    session.check(assert);
  });
}

// The run file of a process of the sandbox other than `known`, once complete.
function otherRunFile(app, known) {
  const dir = path.dirname(app.runFile(known));
  return waitFor(() => {
    const names = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    for (const name of names) {
      const pid = Number((/^http-(\d+)\.json$/.exec(name) || [])[1]);
      if (!pid || pid === known) continue;
      try {
        const run = JSON.parse(fs.readFileSync(path.join(dir, name), "utf8"));
        if (run.token) return run;
      } catch (e) { /* still being written */ }
    }
    return null;
  }, 60000, "the new copy's run file");
}

// SIGTERM, then SIGKILL when `pid` has not ended (or become a zombie) within 10 s.
async function stopProcess(pid) {
  const alive = () => {
    try { return !/^\d+ \(.*\) Z/.test(fs.readFileSync("/proc/" + pid + "/stat", "utf8")); } catch (e) { return false; }
  };
  try { process.kill(pid, "SIGTERM"); } catch (e) { return; }
  await waitFor(() => !alive(), 10000, "the process to end").catch(() => {
    try { process.kill(pid, "SIGKILL"); } catch (e) { /* gone */ }
  });
}

test("a newer version on the update server replaces the program, which starts the new copy", async (t) => {
  const server = await startUpdateServer();
  // The same program with bytes appended that its loader never reads.
  const newer = Buffer.concat([fs.readFileSync(APP), Buffer.from("\n-- orvex 0.9.0 --\n")]);
  offer(server, "0.9.0", newer, "/download/Orvex-0.9.0.exe");
  // Each process writes its own run file and takes a port of its own: the new copy starts
  // while the old one still serves.
  const session = await startSession({
    args: [], anyPort: true, copyAs: "Orvex.exe", env: Object.assign(serverEnv(server), { ORVEX_RUN_FILE: "" }),
  });
  let copyPid = null;
  t.after(async () => {
    if (copyPid) await stopProcess(copyPid);
    await session.close();
    server.close();
  });
  const { app } = session;
  const oldPid = app.child.pid;
  let exit = null;
  app.exited.then((e) => (exit = e));

  const { page, seen } = await openSplash(session);
  // The old process's invocation log, read until the process ends by itself.
  let log = [];
  await waitFor(async () => {
    if (exit) return true;
    const now = await app.invocations().catch(() => null);
    if (Array.isArray(now)) log = now;
    return false;
  }, 60000, "the old process to end");
  assert.deepStrictEqual(exit, { code: 0, signal: null });

  // The page has the check's answer; the log, read last before the process ended, has it
  // too unless that read came before the answer (the process ends right after it).
  const updated = { updated: true, current_version: "0.2.1", latest_version: "0.9.0", status: "updated" };
  await waitFor(() => seen.answers.updater_check_and_run, 10000, "the page to report the check's answer");
  assert.deepStrictEqual(seen.answers.updater_check_and_run, { ok: updated });
  const check = log.find((e) => e.command === "updater_check_and_run");
  if (check.outcome !== "pending") {
    assert.strictEqual(check.outcome, "ok");
    assert.deepStrictEqual(check.answer, updated);
  }
  assert.deepStrictEqual(log.map((e) => e.command), ["updater_get_version", "updater_check_and_run"]);
  assert.deepStrictEqual(seen.calls.map((s) => s.name), ["updater_get_version", "updater_check_and_run"],
    "the page never hands over");
  assert.deepStrictEqual(seen.last.texts.slice(0, 2), ["Updated to v0.9.0!", "Relaunching Orvex Studio…"]);
  assert.deepStrictEqual(server.requests, ["/updates/latest.json", "/download/Orvex-0.9.0.exe"]);

  const copy = await otherRunFile(app, oldPid);
  copyPid = copy.pid;
  const exe = app.sandbox.exe;
  assert.strictEqual(fs.readFileSync("/proc/" + copy.pid + "/cmdline", "utf8"), exe + "\0--just-updated\0");
  assert.strictEqual(fs.readlinkSync("/proc/" + copy.pid + "/exe"), exe);
  assert.ok(fs.readFileSync(exe).equals(newer), "the new file is in the program's place");
  const started = Object.assign(new App(app.sandbox, copy.port, []), { token: copy.token });
  await waitFor(async () => {
    const windows = await started.windows();
    return windows.some((w) => w.label === "main" && w.visible) && !windows.some((w) => w.label === "updater");
  }, 30000, "the new copy's main window, with no splash");
  session.check(assert);
});
