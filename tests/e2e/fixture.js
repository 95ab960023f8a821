// Test fixture of the page tests: runs the real application (a sandboxed environment
// as the process tests use, the http host on one port kept across restarts, a virtual
// desktop file), opens its live windows in one headless Chromium context, fails on any
// page or console error, saves screenshots in the build folder, and reads /invoke,
// /test/events (served under ORVEX_TEST_ENDPOINTS=1), the invocation log and the control
// socket. One test file's thread.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { launchChromium } = require("./chromium.js");

const ROOT = path.resolve(__dirname, "../..");
const BUILD = process.env.ORVEX_BUILD_DIR || path.join(ROOT, "build");
const APP = process.env.ORVEX_APP || path.join(BUILD, "src/app/orvex");
const SHOTS = path.join(BUILD, "e2e-screenshots");
const DEFAULT_HOSTED = "http://127.0.0.1:54321"; // the build's hosted project address

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `promise`'s value, or null when it has not settled within `ms`. The timer goes with the
// answer: one left pending would hold node's test runner open after the file's last test.
async function within(promise, ms) {
  let timer;
  const late = new Promise((r) => { timer = setTimeout(() => r(null), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls `probe` until it answers a truthy value; fails after `limit` ms.
async function waitFor(probe, limit = 10000, what = "a condition") {
  const end = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// Holds the calls of the commands `names` that pages of `target` (a page or a browser context)
// send over the bridge's socket, until `release()` sends them on (and holds no more, until
// `hold()`); `held` lists them as sent. Takes the sockets opened after the call (a page
// reloads to be held).
async function holdCalls(target, names) {
  const held = [];
  const sockets = [];
  let holding = true;
  await target.routeWebSocket(/\/ws\?window=/, (ws) => {
    const server = ws.connectToServer();
    sockets.push(server);
    ws.onMessage((m) => {
      let name;
      try { name = JSON.parse(m).name; } catch (e) { name = null; }
      if (holding && names.includes(name)) held.push({ name, message: m, server });
      else server.send(m);
    });
    server.onMessage((m) => ws.send(m));
    ws.onClose((code, reason) => server.close({ code, reason }));
    server.onClose((code, reason) => ws.close({ code, reason }));
  });
  return {
    held,
    count: (name) => held.filter((h) => h.name === name).length,
    release() {
      holding = false;
      held.splice(0).forEach((h) => h.server.send(h.message));
    },
    hold() {
      holding = true;
    },
  };
}

// Without a desktop of its own a test gets one monitor and no window: the built-in desktop
// has a game in front, which the overlay's watcher would arm the buffer for.
const QUIET_DESKTOP = {
  monitors: [{ rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true, content: "changing" }],
  adapters: [{ vendor: "nvidia" }],
};

function makeSandbox(desktop, extraEnv) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-e2e-"));
  const dir = (rel) => {
    const p = path.join(root, rel);
    fs.mkdirSync(p, { recursive: true, mode: 0o700 });
    return p;
  };
  const env = {
    PATH: "/usr/local/bin:/usr/bin:/bin", LANG: "C.UTF-8", NO_COLOR: "1",
    HOME: dir("home"), USERPROFILE: dir("home"),
    LOCALAPPDATA: dir("home/AppData/Local"), APPDATA: dir("home/AppData/Roaming"),
    XDG_CONFIG_HOME: dir("home/.config"), XDG_DATA_HOME: dir("home/.local/share"),
    XDG_CACHE_HOME: dir("home/.cache"), XDG_STATE_HOME: dir("home/.local/state"), XDG_RUNTIME_DIR: dir("run"),
    ORVEX_HOST: "http", ORVEX_RUN_FILE: path.join(root, "run", "orvex-run.json"), ORVEX_INVOCATION_LOG: "1",
    ORVEX_TEST_ENDPOINTS: "1", ORVEX_SHELL_XDG_OPEN: "0",
  };
  for (const key of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"])
    if (process.env[key]) env[key] = process.env[key];
  Object.assign(env, extraEnv);
  env.ORVEX_SIM_DESKTOP = path.join(root, "desktop.json");
  fs.writeFileSync(env.ORVEX_SIM_DESKTOP, JSON.stringify(desktop || QUIET_DESKTOP));
  return { root, env };
}

// A live program answers a request or a socket's line within this, however busy the machine
// (on two cores kept busy beside other suites, over 10 s at times).
const ANSWER_LIMIT = 60000;

// One HTTP request to the app with the token, on a connection of its own; answers {status, headers,
// body, json, reused}. Node's default agent keeps connections and sends the next request on one
// without a retry: held longer than the program's idle time-out (10 s; a starved test process on
// two busy cores), it wrote into a connection the program had closed and failed with "socket hang
// up".
function request(app, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({
      host: "127.0.0.1", port: app.port, method, path: urlPath, timeout: ANSWER_LIMIT, agent: false,
      headers: Object.assign({ Host: "127.0.0.1:" + app.port, "X-Orvex-Token": app.token },
        data ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) } : {}),
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => {
        let json;
        try { json = JSON.parse(text); } catch (e) { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, body: text, json, reused: req.reusedSocket });
      });
    });
    req.on("timeout", () => req.destroy(new Error("request timed out")));
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// One JSON request line to a Unix socket (the virtual desktop's control socket, the
// desktop host's test hook); answers its reply line.
function socketLine(socketPath, message) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    let text = "";
    const timer = setTimeout(() => socket.destroy(new Error(socketPath + " timed out")), ANSWER_LIMIT);
    socket.setEncoding("utf8");
    socket.on("connect", () => socket.write(JSON.stringify(message) + "\n"));
    socket.on("data", (c) => {
      text += c;
      const end = text.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      socket.end();
      try { resolve(JSON.parse(text.slice(0, end))); } catch (e) { reject(e); }
    });
    socket.on("error", (e) => { clearTimeout(timer); reject(e); });
  });
}

// Ends a child started detached, with its process group: SIGTERM, then SIGKILL after 5 s.
// `exited` is the promise of its exit. A child that has ended may have left programs it
// started in its group (holding the test's pipes open): they get the SIGTERM too.
async function stopGroup(child, exited) {
  try { process.kill(-child.pid, "SIGTERM"); } catch (e) { return; }
  const ended = await within(exited, 5000);
  if (!ended) {
    try { process.kill(-child.pid, "SIGKILL"); } catch (e) { /* gone */ }
    await exited;
  }
}

class App {
  constructor(sandbox, port, args) {
    this.sandbox = sandbox;
    this.port = port;
    this.args = args;
    this.output = "";
  }

  // The run file of process `pid`: the sandbox's one, or each process's own when the
  // sandbox sets ORVEX_RUN_FILE empty.
  runFile(pid) {
    const { env } = this.sandbox;
    return env.ORVEX_RUN_FILE || path.join(env.XDG_RUNTIME_DIR, "orvex", "http-" + pid + ".json");
  }

  async start() {
    if (this.sandbox.env.ORVEX_RUN_FILE) fs.rmSync(this.sandbox.env.ORVEX_RUN_FILE, { force: true });
    const env = Object.assign({}, this.sandbox.env, { ORVEX_HTTP_PORT: String(this.port) });
    this.child = spawn(this.sandbox.exe || APP, this.args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const stream of [this.child.stdout, this.child.stderr]) stream.on("data", (c) => (this.output += c));
    const runFile = this.runFile(this.child.pid);
    // A program that ended without writing its run file never will: that ends the wait.
    const run = await waitFor(() => {
      try { return JSON.parse(fs.readFileSync(runFile, "utf8")); } catch (e) { /* not written yet */ }
      const { exitCode, signalCode } = this.child;
      if (exitCode !== null || signalCode !== null) {
        throw new Error("the program ended (" + (signalCode || "code " + exitCode) + ") without a run file:\n" + this.output);
      }
      return null;
    }, this.sandbox.startWait || 15000, "the run file");
    this.token = run.token;
    this.port = run.port || this.port; // a port of 0 lets the application choose
    this.origin = run.origin;
    this.controlSocket = run.control_socket;
    await waitFor(async () => ((await this.windows()).find((w) => w.label === "main") ? true : null), 10000, "window main");
    return this;
  }

  async stop() {
    if (this.child) await stopGroup(this.child, this.exited);
  }

  async invoke(command, args = {}) {
    const res = await request(this, "POST", "/invoke/" + command, args);
    if (res.status !== 200) throw new Error(res.body);
    return res.json;
  }
  get(urlPath) { return request(this, "GET", urlPath); }
  async windows() { return (await request(this, "GET", "/test/windows")).json || []; }
  async events() { return (await request(this, "GET", "/test/events")).json; }
  async invocations() { return (await request(this, "GET", "/test/invocations")).json; }
  control(message) { return socketLine(this.controlSocket, message); }
  // The address the run file lists for the window (the pages' own host name is the
  // installation's, not known before the run).
  pageUrl(label) {
    try {
      const run = JSON.parse(fs.readFileSync(this.runFile(this.child.pid), "utf8"));
      if (run.windows && run.windows[label]) return run.windows[label];
    } catch (e) { /* not written yet: composed below */ }
    return this.origin + "/w/" + encodeURIComponent(label) + "/?token=" + this.token;
  }
}

const BROWSER_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];

// Under node's test runner the sessions of one test file share one Chromium, each in a
// browser context of its own (its own storage, cookies and permissions), and the browser
// ends after the file's last test: a launch costs several CPU seconds, as much as a page's
// whole boot. Outside the runner (the benchmarks) each session launches its own.
const UNDER_TEST_RUNNER = !!process.env.NODE_TEST_CONTEXT;
const SHARE_BROWSER = UNDER_TEST_RUNNER;

// Under the runner the pages draw their frosted glass (backdrop-filter) without its blur:
// headless Chromium composites in software and blurs each glass pane's backdrop again for
// every frame a page draws (each key typed, each click), which took most of its display
// process's time and close to a third of a page test's processor time; no test looks at
// the blur. A session that reads the glass keeps it (`glass`); the benchmarks, outside the
// runner, draw the pages as they are.
function unblurGlass() {
  const add = () => {
    const style = document.createElement("style");
    style.textContent = "*, *::before, *::after { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }";
    (document.head || document.documentElement).append(style);
  };
  if (document.documentElement) add();
  else document.addEventListener("DOMContentLoaded", add, { once: true });
}
let sharedBrowser = null; // the promise of the file's browser
if (SHARE_BROWSER) {
  require("node:test").after(async () => {
    const browser = sharedBrowser && (await sharedBrowser.catch(() => null));
    if (browser) await browser.close().catch(() => {});
  });
}

function launchBrowser() {
  return launchChromium(BROWSER_ARGS);
}

// The session's browser and how to end what the session holds of it (its context, or the
// browser when it is the session's own).
async function sessionBrowser() {
  if (!SHARE_BROWSER) {
    const browser = await launchBrowser();
    return { browser, end: () => browser.close() };
  }
  const live = sharedBrowser && (await sharedBrowser.catch(() => null));
  if (!live || !live.isConnected()) sharedBrowser = launchBrowser();
  return { browser: await sharedBrowser, end: (context) => context.close() };
}

// The application and a browser context on it. `errors` collects every page error and
// console error; `check()` fails the test when there is one. With `copyAs` the sandbox
// runs its own copy of the program under that name (one that may replace itself);
// `permissions` are granted to the pages (e.g. "clipboard-read"). `exe` starts another
// program in its place (one that starts it, e.g. scripts/run), given `startWait` ms to
// write the run file. `glass` keeps the pages' glass blurred (see unblurGlass).
async function startSession({ desktop, args = ["--skip-update"], env, anyPort = false, copyAs, permissions = [], exe,
  startWait, glass = false } = {}) {
  const sandbox = makeSandbox(desktop, env);
  Object.assign(sandbox, { exe, startWait });
  if (copyAs) {
    sandbox.exe = path.join(sandbox.root, "bin", copyAs);
    fs.mkdirSync(path.dirname(sandbox.exe), { recursive: true });
    fs.copyFileSync(APP, sandbox.exe);
    fs.chmodSync(sandbox.exe, 0o755);
  }
  const app = await new App(sandbox, anyPort ? 0 : await freePort(), args).start();
  const { browser, end } = await sessionBrowser();
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 }, permissions });
  // Playwright's 30 s for an action or a wait is too short on a loaded machine with another
  // page test beside this one; a call that names its own time-out keeps it.
  context.setDefaultTimeout(120000);
  if (UNDER_TEST_RUNNER && !glass) await context.addInitScript(unblurGlass);
  // The run's address, or the build's when the run gives none or it is refused.
  const hostedOrigins = [sandbox.env.SUPABASE_URL, DEFAULT_HOSTED].filter(Boolean).map((o) => o.replace(/\/+$/, ""));
  const session = {
    app, browser, context, errors: [],
    async open(label = "main") {
      const page = await context.newPage();
      page.on("pageerror", (e) => session.errors.push("page error: " + e.message));
      page.on("console", (m) => {
        if (m.type() !== "error") return;
        // The social tab loads from the hosted project at start; a test without one running
        // finds its address refused, which is not a fault of the page.
        const from = String(m.location().url || "");
        if (m.text().includes("net::ERR_CONNECTION_REFUSED") && hostedOrigins.some((o) => from.startsWith(o + "/"))) return;
        session.errors.push("console: " + m.text());
      });
      // The console's own line for a failed load names no address: this one does.
      page.on("response", (r) => r.status() >= 400 && session.errors.push("answer " + r.status() + ": " + r.url()));
      await page.goto(app.pageUrl(label));
      await page.waitForFunction(() => document.readyState === "complete");
      return page;
    },
    // Restarts the application on the same port (the pages' origin, so their storage, stays).
    async restart() {
      for (const page of context.pages()) await page.close();
      await app.stop();
      await app.start();
    },
    check(assert) {
      assert.deepStrictEqual(session.errors, [], "no page or console error");
    },
    async screenshot(page, name) {
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, name + ".png") });
    },
    async close() {
      await end(context).catch(() => {});
      await app.stop();
      fs.rmSync(sandbox.root, { recursive: true, force: true });
    },
  };
  return session;
}

// The values of a KEY=VALUE state file (the test cluster's, written by scripts/hosted),
// or null when there is none.
function readStateFile(file) {
  if (!file || !fs.existsSync(file)) return null;
  const values = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return values;
}

module.exports = { holdCalls, readStateFile, startSession, waitFor, sleep, within, freePort, App, APP, makeSandbox, socketLine, stopGroup };
