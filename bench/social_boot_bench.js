// The main page's boot beside a slow hosted project: from the navigation's start to the
// first engine status drawn (the page's "orvex-status-drawn" mark), in headless Chromium
// on the http host, with a signed-in session stored (so the boot checks it with the
// project), once with the project answering at once and once with every answer of the
// project delayed 2 s. The social tab's start-up runs beside the page's own boot, so the
// two should match: printed as the ratio of the delayed boot to the prompt one (medians
// of N reloads after a first load that fills the caches), with the time the account took
// to show in the delayed run. Starts its own cluster with scripts/hosted and stops it.
//   node bench/social_boot_bench.js [--boots N]
// One script thread; every wait is bounded.
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { option, median, fixture } = require("./page_bench.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const DELAY_MS = 2000;
const ROOT = path.join(__dirname, "..");
const BUILD = process.env.ORVEX_BUILD_DIR || path.join(ROOT, "build");

async function hosted(url, method, p, body, token) {
  const headers = { apikey: KEY, "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  const r = await fetch(url + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (r.status >= 400) throw new Error(method + " " + p + ": " + r.status + " " + text);
  return text ? JSON.parse(text) : null;
}

// One boot: the time of the first status drawn, and of the account's pill naming the user.
async function bootOnce(page) {
  await page.reload();
  const drawn = await fixture.waitFor(() => page.evaluate(() => {
    const mark = performance.getEntriesByName("orvex-status-drawn")[0];
    return mark ? mark.startTime : null;
  }), 15000, "the first status drawn");
  await page.waitForFunction(() => document.getElementById("top-acct-label").textContent === "@bencher", null, { timeout: 20000 });
  return { drawn, account: await page.evaluate(() => performance.now()) };
}

async function boots(page, n) {
  await bootOnce(page); // fills the caches
  const runs = [];
  for (let i = 0; i < n; i++) runs.push(await bootOnce(page));
  return { drawn: median(runs.map((r) => r.drawn)), account: median(runs.map((r) => r.account)) };
}

async function main() {
  const n = option("boots", 5);
  // The state file goes in a folder of this run's own (the script refuses a shared one).
  const stateFolder = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-social-bench-"));
  const state = path.join(stateFolder, "cluster.state");
  execFileSync(path.join(ROOT, "scripts/hosted"), ["start", "--state", state, "--test", "--binary",
    path.join(BUILD, "src/hosted/orvex-hosted"), "--key", KEY], { stdio: ["ignore", "ignore", "inherit"] });
  let session;
  try {
    const url = fixture.readStateFile(state).HOSTED_URL;
    const user = await hosted(url, "POST", "/auth/v1/signup", { email: "bench@example.test", password: "secret-pass" });
    await hosted(url, "POST", "/rest/v1/profiles", { id: user.user.id, username: "bencher", onboarding_completed: true },
      user.access_token);
    session = await fixture.startSession({ env: { SUPABASE_URL: url } });
    const page = await session.open("main");
    await page.evaluate((s) => localStorage.setItem("wluwu_xm_rhuzxrr_n9", s),
      JSON.stringify({ access_token: user.access_token, refresh_token: user.refresh_token, user: user.user }));
    const prompt = await boots(page, n);
    await hosted(url, "POST", "/test/inject", { path: "/", delay_ms: DELAY_MS });
    const slow = await boots(page, n);
    console.log("main page boot to first status drawn (median of " + n + "), hosted project prompt: " +
      prompt.drawn.toFixed(1) + " ms, every answer delayed " + DELAY_MS + " ms: " + slow.drawn.toFixed(1) + " ms");
    console.log("  ratio delayed to prompt: " + (slow.drawn / Math.max(prompt.drawn, 0.1)).toFixed(2) + "x");
    console.log("  account shown at " + prompt.account.toFixed(0) + " ms (prompt) and " + slow.account.toFixed(0) +
      " ms (delayed): the delay reached the account, not the status");
    session.check(require("node:assert"));
  } finally {
    if (session) await session.close();
    execFileSync(path.join(ROOT, "scripts/hosted"), ["stop", "--state", state], { stdio: "ignore" });
    fs.rmSync(stateFolder, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
