// The setup window against the real application started with --setup in a sandbox: the
// setup information, three switched-off options sent as false, the steps following the
// progress events, the start of the installed copy and the end of the setup process; a
// second setup offers the update; an install folder that cannot be written shows the
// back end's text and starts nothing; progress that comes while the page still asks for
// the setup facts is drawn.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { holdCalls, startSession, waitFor, within, App } = require("./fixture.js");
const { unnamedControls } = require("./page_checks.js");

const stepClasses = (page) => page.$$eval("#step-list [data-step]", (items) =>
  items.map((li) => (li.classList.contains("done") ? "done" : li.classList.contains("active") ? "active" : "")));

// The run file the installed copy writes once the setup process has gone.
async function installedCopy(app, setupPid) {
  return waitFor(() => {
    try {
      const run = JSON.parse(fs.readFileSync(app.sandbox.env.ORVEX_RUN_FILE, "utf8"));
      return run.pid !== setupPid ? run : null;
    } catch (e) { return null; }
  }, 15000, "the installed copy's run file");
}

test("setup", async (t) => {
  // The installed copy starts with the same settings while the setup still serves: each
  // takes a port of its own.
  const session = await startSession({ args: ["--setup"], anyPort: true });
  t.after(() => session.close());
  const { app } = session;
  const installDir = path.join(app.sandbox.env.LOCALAPPDATA, "Orvex");

  await t.test("a first install with every option off hands over to the installed copy", async () => {
    const page = await session.open("installer");
    await waitFor(async () => (await page.textContent("#inst-ver-pill")) === "v0.2.1", 5000, "the version pill");
    assert.strictEqual(await page.textContent("#inst-dir-text"), installDir);
    assert.strictEqual(await page.textContent("#inst-headline"), "Install Orvex Studio");
    assert.strictEqual(await page.textContent("#btn-install-label"), "Install Orvex");
    for (const id of ["opt-desktop", "opt-startmenu"]) await page.click("label:has(#" + id + ")");
    assert.deepStrictEqual(await page.$$eval(".inst-switch", (s) => s.map((x) => x.checked)), [false, false, false]);
    await session.screenshot(page, "installer-options");
    assert.deepStrictEqual(await unnamedControls(page, false), [], "an accessibility scan of the options");

    // The setup process ends less than a second after the last step, which a look from a busy
    // machine can outlast: the page notes the steps it gets and the install call it makes, and
    // those are checked where the program's own log can no longer be read.
    await page.evaluate(() => {
      const bridge = window.__ORVEX__;
      window.__setupSeen = { steps: [], calls: [] };
      bridge.listen("installer://progress", (e) => window.__setupSeen.steps.push(e.payload.step));
      const invoke = bridge.invoke;
      bridge.invoke = (command, args) => {
        window.__setupSeen.calls.push({ command, args });
        return invoke.call(bridge, command, args);
      };
    });
    const setupPid = app.child.pid;
    await page.click("#btn-install-now");
    assert.ok(await page.isHidden("#view-ready"));
    await waitFor(() => page.$eval("#prog-emblem-wrap", (el) => el.classList.contains("done")), 15000, "the last step");
    const ended = (e) => { if (/ECONNREFUSED|ECONNRESET|socket hang up/.test(String(e))) return null; throw e; };
    const seen = await page.evaluate(() => window.__setupSeen);
    const log = (await app.invocations().catch(ended)) || seen.calls;
    const sent = await app.events().catch(ended);
    const events = sent ? sent.filter((e) => e.event === "installer://progress").map((e) => e.payload.step) : seen.steps;
    assert.strictEqual(await page.textContent("#prog-title"), "Orvex Installed!");
    assert.strictEqual(await page.textContent("#prog-detail"), "Launching Orvex Studio…");
    assert.strictEqual(await page.textContent("#prog-pct"), "100%");
    assert.deepStrictEqual(await stepClasses(page), ["done", "done", "done", "done"]);
    await session.screenshot(page, "installer-done");

    const run = log.find((e) => e.command === "run_orvex_installer");
    assert.deepStrictEqual(run.args, { options: { desktop_shortcut: false, start_menu_shortcut: false, auto_start: false } });
    assert.deepStrictEqual(events, [1, 2, 3, 4, 5]);

    const exit = await within(app.exited, 10000);
    assert.deepStrictEqual(exit, { code: 0, signal: null }, "the setup process ends with 0");
    const copy = await installedCopy(app, setupPid);
    t.after(() => { try { process.kill(copy.pid, "SIGTERM"); } catch (e) { /* gone */ } });
    assert.ok(fs.existsSync(path.join(installDir, "Orvex.exe")));
    const installed = Object.assign(new App(app.sandbox, copy.port, []), { token: copy.token });
    await waitFor(async () => (await installed.windows()).some((w) => w.label === "main" && w.visible),
      10000, "the installed copy's main window");
    session.check(assert);
  });
});

test("setup over an installation, and into a folder that cannot be written", async (t) => {
  const session = await startSession({ args: ["--setup"] });
  t.after(() => session.close());
  const { app } = session;
  const installDir = path.join(app.sandbox.env.LOCALAPPDATA, "Orvex");

  fs.mkdirSync(installDir, { recursive: true });
  fs.writeFileSync(path.join(installDir, "Orvex.exe"), "an earlier copy");
  const again = await session.open("installer");
  await waitFor(async () => (await again.textContent("#inst-headline")) === "Update / Reinstall Orvex", 5000, "the update headline");
  assert.strictEqual(await again.textContent("#btn-install-label"), "Update Orvex");
  await again.close();

  fs.rmSync(installDir, { recursive: true, force: true });
  fs.writeFileSync(installDir, "a file where the folder goes");
  const page = await session.open("installer");
  await page.click("#btn-install-now");
  await waitFor(() => page.isVisible("#inst-error"), 10000, "the error box");
  const text = await page.textContent("#inst-error");
  const run = (await app.invocations()).find((e) => e.command === "run_orvex_installer");
  assert.strictEqual(run.outcome, "error");
  assert.ok(run.error, "the back end refused the folder");
  assert.strictEqual(text, run.error, "the box shows the back end's text unchanged");
  assert.strictEqual(await page.$eval("#prog-emblem-wrap", (el) => el.classList.contains("done")), false);
  await session.screenshot(page, "installer-failed");
  assert.strictEqual((await app.invocations()).some((e) => e.command === "launch_installed_and_exit"), false);
  assert.strictEqual(app.child.exitCode, null, "the setup stays open");
  session.check(assert);
});

test("progress sent while the page asks for the setup facts is drawn", async (t) => {
  const session = await startSession({ args: ["--setup"], anyPort: true });
  t.after(() => session.close());
  const { app, context } = session;
  const hold = await holdCalls(context, ["get_installer_info"]);
  const page = await session.open("installer");
  try {
    await waitFor(() => hold.count("get_installer_info") > 0, 10000, "the facts asked for");
    await app.invoke("run_orvex_installer", { options: { desktop_shortcut: false, start_menu_shortcut: false, auto_start: false } });
    await waitFor(() => page.$eval("#prog-emblem-wrap", (el) => el.classList.contains("done")), 10000, "the progress drawn");
    assert.deepStrictEqual([await page.textContent("#prog-pct"), await stepClasses(page)], ["100%", ["done", "done", "done", "done"]]);
  } finally {
    hold.release();
  }
  await waitFor(async () => (await page.textContent("#inst-ver-pill")) === "v0.2.1", 5000, "the facts shown once answered");
  session.check(assert);
});
