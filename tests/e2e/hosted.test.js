// The hosted project's address in the http host, in headless Chromium, against the
// running orvex-hosted of the test cluster (tests/hosted's fixture, named by
// ORVEX_HOSTED_STATE): the page gets {url, key}, may fetch from that origin and play a
// clip from its storage, and may not fetch from another origin; a plain-http override to
// a remote host is refused with its log line and the build's address stays.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { readStateFile, startSession, waitFor } = require("./fixture.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";

function cluster() {
  return readStateFile(process.env.ORVEX_HOSTED_STATE);
}

// A signed-up user's one-second H.264 clip in storage; its public address.
async function seedClip(url) {
  assert.strictEqual((await fetch(url + "/test/reset", { method: "POST" })).status, 204);
  const signUp = await fetch(url + "/auth/v1/signup", {
    method: "POST",
    headers: { apikey: KEY, "Content-Type": "application/json" },
    body: JSON.stringify({ email: "clips@example.test", password: "secret-pass" }),
  });
  const session = await signUp.json();
  const file = path.join(os.tmpdir(), "orvex-e2e-clip-" + process.pid + ".mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t", "1",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", file]);
  const name = session.user.id + "/1700000000000_clip.mp4";
  const up = await fetch(url + "/storage/v1/object/orvex-media/" + name, {
    method: "POST",
    headers: { apikey: KEY, Authorization: "Bearer " + session.access_token, "Content-Type": "video/mp4", "x-upsert": "true" },
    body: fs.readFileSync(file),
  });
  fs.rmSync(file, { force: true });
  assert.strictEqual(up.status, 200, await up.text());
  return url + "/storage/v1/object/public/orvex-media/" + name;
}

test("the page reaches and plays from the configured origin only", async (t) => {
  const hosted = cluster();
  if (!hosted) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  const url = hosted.HOSTED_URL;
  const clip = await seedClip(url);
  const session = await startSession({ env: { SUPABASE_URL: url } });
  t.after(() => session.close());
  const page = await session.open("main");

  assert.deepStrictEqual(await page.evaluate(() => window.__ORVEX_HOSTED__), { url, key: KEY });
  const settings = await page.evaluate(async () => {
    const h = window.__ORVEX_HOSTED__;
    const r = await fetch(h.url + "/auth/v1/settings", { headers: { apikey: h.key } });
    return [r.status, (await r.json()).external.email];
  });
  assert.deepStrictEqual(settings, [200, true]);

  const played = await page.evaluate(async (src) => {
    const v = document.createElement("video");
    v.muted = true;
    const done = new Promise((resolve) => {
      v.addEventListener("loadedmetadata", () => resolve(["loaded", v.videoWidth]));
      v.addEventListener("error", () => resolve(["error", v.error && v.error.code]));
      setTimeout(() => resolve(["timeout"]), 15000);
    });
    v.src = src;
    document.body.appendChild(v);
    const result = await done;
    v.remove();
    return result;
  }, clip);
  assert.deepStrictEqual(played, ["loaded", 160]);
  session.check(assert);

  // The same server under another origin is not one the policy allows.
  const foreign = url.replace("127.0.0.1", "localhost") + "/auth/v1/settings";
  const refused = await page.evaluate(async (address) => {
    const violated = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
      setTimeout(() => resolve("none"), 10000);
    });
    let outcome;
    try { await fetch(address); outcome = "fetched"; } catch (e) { outcome = "refused"; }
    return [outcome, await violated];
  }, foreign);
  assert.deepStrictEqual(refused, ["refused", "connect-src"]);
  assert.ok(session.errors.every((e) => /Content Security Policy|Failed to fetch|connect-src/.test(e)), session.errors.join("\n"));
  session.errors.length = 0;
});

test("a plain-http override to a remote host is refused with its log line", async (t) => {
  const session = await startSession({ env: { SUPABASE_URL: "http://hosted.example.com" } });
  t.after(() => session.close());
  const page = await session.open("main");
  assert.strictEqual(await page.evaluate(() => window.__ORVEX_HOSTED__.url), "http://127.0.0.1:54321");
  await waitFor(() => session.app.output.includes('SUPABASE_URL "http://hosted.example.com" refused'), 5000, "the log line");
  session.check(assert);
});
