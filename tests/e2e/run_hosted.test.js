// `make run`'s hosted project, through the real scripts/run in a sandbox (the http host,
// headless Chromium): the account, its picture and its post outlive a restart of the
// program; and another local user who holds the hosted port and plants state files
// neither receives a sign-in nor gets a command run. scripts/run installs nothing here
// and builds nothing new, but its first start makes the kept cluster: minutes on a loaded
// machine. The port is the build's (54321): while a `make run` elsewhere on the machine
// holds it these tests fail; rerun them then.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor, within, freePort, readStateFile } = require("./fixture.js");
const { PASSWORD, recordToasts, waitToast, waitToastLike, typeInto, pressOn } = require("./social_support.js");

const RUN = path.resolve(__dirname, "../../scripts/run");
const BUILD_KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const HOSTED_URL = "http://127.0.0.1:54321";
const UNREACHABLE = "Orvex Social could not be reached. Check your connection and try again.";
const AS_ROOT = process.getuid() === 0;

// Folders for the run's data, runtime and temporary files, outside the sandbox: as root
// the cluster runs as postgres, which must pass through them. `shared` makes the
// temporary folder one every user may write to, as /tmp is. At the test's end the run
// started in them ends first (its state file is in there), then they go.
function runFolders(t, { shared = false } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-run-test-"));
  const folders = { base, session: null };
  t.after(async () => {
    if (folders.session) {
      await endRun(folders.session.app);
      await folders.session.close();
    }
    fs.rmSync(base, { recursive: true, force: true });
  });
  fs.chmodSync(base, 0o711);
  for (const name of ["share", "tmp"]) fs.mkdirSync(path.join(base, name), { mode: 0o711 });
  fs.mkdirSync(path.join(base, "runtime"), { mode: 0o700 });
  if (shared) fs.chmodSync(path.join(base, "tmp"), 0o1777);
  return Object.assign(folders, { env: { XDG_DATA_HOME: path.join(base, "share"), TMPDIR: path.join(base, "tmp"),
    XDG_RUNTIME_DIR: path.join(base, "runtime"), PATH: "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" } });
}

// scripts/run started as the program in those folders, with the browser on its pages.
async function startRun(folders) {
  folders.session = await startSession({ exe: RUN, startWait: 900000,
    env: Object.assign({ ORVEX_HTTP_PORT: String(await freePort()) }, folders.env) });
  return folders.session;
}

// Ends scripts/run as Ctrl+C does (its stand-in stops on its way out) and waits for it.
async function endRun(app) {
  if (!app.child || app.child.exitCode !== null || app.child.signalCode !== null) return;
  try { process.kill(-app.child.pid, "SIGINT"); } catch (e) { return; }
  const ended = await within(app.exited, 180000);
  assert.ok(ended, "scripts/run ended within 3 minutes of Ctrl+C:\n" + app.output);
}

// The sign-in card's message box, or null.
const feedback = (page) => page.evaluate(() => {
  const box = document.getElementById("soc-auth-feedback");
  return box.hidden ? null : box.textContent;
});

async function emailForm(page, mode, email, extra = {}) {
  await pressOn(page, "top-account-btn");
  if ((await page.evaluate(() => socialState.authMode)) !== mode) await pressOn(page, "btn-soc-auth-switch");
  if (extra.dname !== undefined) await typeInto(page, "soc-in-dname", extra.dname);
  if (extra.uname !== undefined) await typeInto(page, "soc-in-uname", extra.uname);
  await typeInto(page, "soc-in-email", email);
  await typeInto(page, "soc-in-password", PASSWORD);
  await page.keyboard.press("Enter");
}

// The stand-in's state while scripts/run runs (in its private folder under the sandbox's
// runtime folder).
function runState(session) {
  const runtime = session.app.sandbox.env.XDG_RUNTIME_DIR;
  const folder = fs.readdirSync(runtime).find((n) => n.startsWith("orvex-run."));
  return folder ? readStateFile(path.join(runtime, folder, "hosted.state")) : null;
}

function sql(state, text) {
  return execFileSync("psql", ["-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", state.HOSTED_SOCKET,
    "-U", "postgres", "-d", "orvex", "-c", text],
  { encoding: "utf8", env: Object.assign({}, process.env, { PGPASSFILE: state.HOSTED_SUPER_PASSFILE }) })
    .trim().split("\n").filter(Boolean).map((l) => l.split("\t"));
}

const accountLabel = (page) => page.evaluate(() => document.getElementById("top-acct-label").textContent);
const feedTitles = (page) => page.$$eval("#soc-feed-stream .soc-post .soc-post-title", (n) => n.map((x) => x.textContent));

test("the account, its picture and its post outlive a restart of make run", async (t) => {
  const folders = runFolders(t);
  const session = await startRun(folders);
  let page = await session.open("main");
  await recordToasts(page);

  // The page reaches the stand-in at the build's address with this run's key, which the
  // stand-in takes and the build's key does not get past.
  const given = await page.evaluate(() => window.__ORVEX_HOSTED__);
  assert.strictEqual(given.url, HOSTED_URL);
  assert.match(given.key, /^sb_publishable_[0-9a-f]{31}$/);
  const settings = async (key) => (await fetch(HOSTED_URL + "/auth/v1/settings", { headers: { apikey: key } })).status;
  assert.deepStrictEqual([await settings(given.key), await settings(BUILD_KEY)], [200, 401]);

  // Sign-up, onboarding with a picture, and a post.
  await emailForm(page, "signup", "keeper@example.test", { dname: "Keeper", uname: "keeper" });
  await waitToastLike(page, /^Welcome to Orvex Social, @keeper!$/);
  await pressOn(page, "top-account-btn");
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
  await page.setInputFiles("#soc-onb-av-file", { name: "face.png", mimeType: "image/png", buffer: png });
  await waitToast(page, "Profile picture uploaded!");
  await typeInto(page, "soc-onb-uname", "keeper");
  await page.keyboard.press("Enter");
  await waitToast(page, "Welcome, @keeper! Customize your banner & connections below.");
  const picture = await page.evaluate(() => socialState.profile.avatar_url);
  await page.click("[data-soc-view=feed]");
  await page.click("#btn-soc-toggle-composer");
  await page.fill("#soc-comp-title", "Kept across restarts");
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Published clip to Orvex Social!");

  // End the program as a user does, and start it again.
  await page.close();
  await endRun(session.app);
  await session.app.start();
  page = await session.open("main");
  await page.waitForFunction(() => document.getElementById("top-acct-label").textContent === "@keeper", null,
    { timeout: 60000 });
  await page.waitForFunction(() => Array.from(document.querySelectorAll("#soc-feed-stream .soc-post-title"),
    (n) => n.textContent).includes("Kept across restarts"), null, { timeout: 60000 });
  const again = await page.evaluate(() => window.__ORVEX_HOSTED__.key);
  assert.notStrictEqual(again, given.key, "each run has a key of its own");
  assert.strictEqual(await page.evaluate(() => socialState.profile.avatar_url), picture);
  const stored = await fetch(picture);
  assert.deepStrictEqual([stored.status, Buffer.from(await stored.arrayBuffer()).equals(png)], [200, true]);
  assert.deepStrictEqual(await feedTitles(page), ["Kept across restarts"]);
  await session.screenshot(page, "run-hosted-kept-account");

  // The database says the same.
  const state = runState(session);
  assert.ok(state && state.HOSTED_SOCKET, "the running stand-in's state");
  assert.deepStrictEqual(sql(state, "SELECT p.username, s.title FROM public.social_posts s JOIN public.profiles p " +
    "ON p.id = s.author_id"), [["keeper", "Kept across restarts"]]);
  assert.deepStrictEqual(sql(state, "SELECT email FROM auth.users"), [["keeper@example.test"]]);
  session.check(assert);
});

// Another user's program on the hosted port, as a project would answer a page: it logs
// every request (its page origin, and whether it carried the test's e-mail address) and
// answers each with an empty success that any origin may read.
const SQUATTER = `
const http = require("node:http");
http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    console.log("request " + JSON.stringify({ method: req.method, path: req.url, origin: req.headers.origin || "",
      credentials: body.includes("victim@example.test") }));
    res.writeHead(req.method === "OPTIONS" ? 204 : 200, { "Access-Control-Allow-Origin": req.headers.origin || "*",
      "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] || "*",
      "Access-Control-Allow-Methods": "GET, POST, PATCH, PUT, DELETE, OPTIONS", "Content-Type": "application/json" });
    res.end(req.method === "OPTIONS" ? "" : "{}");
  });
}).listen(54321, "127.0.0.1", () => console.log("listening"));
`;

// Another user's watcher: every state file under this test's folders that a command
// line names (--state PATH) and that is not there yet is created, again and again, with
// a command in it; each outcome is logged once a file.
const PLANTER = `
const fs = require("node:fs");
const [marker, within] = process.argv.slice(1);
const told = new Set();
const tell = (line) => { if (!told.has(line)) console.log(line); told.add(line); };
setInterval(() => {
  for (const pid of fs.readdirSync("/proc").filter((n) => /^[0-9]+$/.test(n))) {
    let args;
    try { args = fs.readFileSync("/proc/" + pid + "/cmdline", "utf8").split("\\0"); } catch (e) { continue; }
    const at = args.indexOf("--state");
    const file = at >= 0 ? args[at + 1] : "";
    if (!file || !file.startsWith(within + "/") || fs.existsSync(file)) continue;
    try {
      fs.writeFileSync(file, "HOSTED_DIR=/nonexistent\\ntouch " + marker + "\\n", { flag: "wx" });
      tell("planted " + file);
    } catch (e) {
      tell("denied " + file + " (" + e.code + ")");
    }
  }
}, 20);
`;

function asNobody(t, args) {
  const child = spawn("runuser", ["-u", "nobody", "--", ...args], { detached: true, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  for (const stream of [child.stdout, child.stderr]) stream.on("data", (c) => (child.output += c));
  t.after(() => { try { process.kill(-child.pid, "SIGKILL"); } catch (e) { /* gone */ } });
  return child;
}

test("another user holding the hosted port and planting state files gets no sign-in and runs nothing", async (t) => {
  if (!AS_ROOT) return t.skip("needs root to act as a second user");
  const folders = runFolders(t, { shared: true });
  const marker = path.join(folders.base, "planted-command-ran");
  const squatter = asNobody(t, [process.execPath, "-e", SQUATTER]);
  await waitFor(() => squatter.output.includes("listening") || squatter.exitCode !== null, 20000, "the other user's listener");
  assert.ok(squatter.output.includes("listening"), "the other user holds the port: " + squatter.output);
  const planter = asNobody(t, [process.execPath, "-e", PLANTER, marker, folders.base]);

  const session = await startRun(folders);
  assert.match(session.app.output, /cannot listen on 127\.0\.0\.1:54321/);
  assert.match(session.app.output, /run: the local hosted project did not start/);
  const page = await session.open("main");
  assert.deepStrictEqual(await page.evaluate(() => window.__ORVEX_HOSTED__), { url: "", key: "" });

  // A sign-in goes nowhere and says so.
  await emailForm(page, "login", "victim@example.test");
  await page.waitForFunction((text) => document.getElementById("soc-auth-feedback").textContent === text, UNREACHABLE,
    { timeout: 20000 });
  await session.screenshot(page, "run-hosted-unreachable");
  assert.strictEqual(await feedback(page), UNREACHABLE);

  await page.close();
  await endRun(session.app);
  assert.ok(/^(planted|denied) /m.test(planter.output), "the watcher saw a state file's name:\n" + planter.output);
  assert.strictEqual(fs.existsSync(marker), false, "a planted command ran:\n" + planter.output);
  assert.doesNotMatch(planter.output, /^planted /m);
  // Other programs on this machine may call the build's address; this run's pages never did.
  const reached = squatter.output.split("\n").filter((l) => l.startsWith("request ")).map((l) => JSON.parse(l.slice(8)))
    .filter((r) => r.origin === session.app.origin || r.credentials);
  assert.deepStrictEqual(reached, [], "the other user's listener got this run's requests");
  session.check(assert);
});
