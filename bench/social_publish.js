// The publish of a library clip as a user's browser does it, split into its three
// phases, each beside the tool a user would reach for instead:
//   read    invoke("read_clip_file_bytes") through the bridge, to the upload's start   cat
//   upload  the clip's POST to storage, preflight included                               curl
//   insert  the post's row                                                                curl
// The page runs in a Chromium of its own driven over a bare DevTools pipe (the Runtime
// domain only). The page tests' browser is not used: its driver tracks every request,
// and Chromium then hands it each request body, 40 MB as base64 through the DevTools
// pipe, which stalls that page's network for seconds (uploads and the insert after them
// appear 5-10 times slower than a user's browser is).
// Used by social_feed_bench.js, which runs PUB_ONCE in WebKitGTK through the gtk host's test
// hook as well. One script thread; every wait is bounded.
"use strict";

const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { median } = require("./page_bench.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const CHROMIUM = process.env.ORVEX_CHROMIUM || "/usr/bin/chromium";
const WAIT_MS = 120000;

// A headless Chromium on a DevTools pipe, with one page at `url`.
async function pubBrowser(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-publish-bench-"));
  const child = spawn(CHROMIUM, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
    "--user-data-dir=" + profile, "about:blank"], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"], detached: true });
  const waiting = new Map();
  let next = 1;
  let pending = "";
  child.stdio[4].setEncoding("utf8");
  child.stdio[4].on("data", (text) => {
    pending += text;
    for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const done = waiting.get(message.id);
      if (done) {
        waiting.delete(message.id);
        done(message);
      }
    }
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(method + " did not answer"));
    }, WAIT_MS);
    waiting.set(id, (m) => {
      clearTimeout(timer);
      if (m.error) reject(new Error(method + ": " + m.error.message));
      else resolve(m.result);
    });
    child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
  });
  const { targetId } = await send("Target.createTarget", { url });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const evaluate = async (expression) => {
    const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text);
    return r.result.value;
  };
  const until = async (expression) => {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      if (await evaluate("(() => { try { return !!(" + expression + "); } catch (e) { return false; } })()")) return;
      if (Date.now() > deadline) throw new Error("the page never met " + expression);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  return {
    evaluate,
    until,
    reload: () => send("Page.reload", {}, sessionId),
    // The browser's whole process group ends, then its profile goes (its helpers write
    // there until they end).
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch (e) {
          child.kill("SIGTERM");
        }
        await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 10000))]);
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
      try {
        fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (e) {
        console.error("the bench's browser profile stays at " + profile + ": " + e.message);
      }
    },
  };
}

// One publish of the library's first clip, in ms per phase.
const PUB_ONCE = `(async () => {
  const marks = {};
  const realFetch = window.fetch;
  window.fetch = async (input, init) => {
    const url = String(input);
    const kind = url.includes("/storage/v1/object/orvex-media/") ? "upload" : url.endsWith("/rest/v1/social_posts") ? "insert" : null;
    if (kind) marks[kind + "Start"] = performance.now();
    const answer = await realFetch(input, init);
    if (kind) {
      await answer.clone().arrayBuffer();
      marks[kind + "End"] = performance.now();
    }
    return answer;
  };
  try {
    openSocialComposer(state.clips[0]);
    document.getElementById("soc-comp-title").value = "Bench clip";
    const t0 = performance.now();
    document.getElementById("btn-soc-publish-now").click();
    const deadline = Date.now() + ${WAIT_MS};
    while (!marks.insertEnd || document.getElementById("btn-soc-publish-now").disabled) {
      if (Date.now() > deadline) throw new Error("the publish did not finish");
      await new Promise((r) => setTimeout(r, 10));
    }
    return { read: marks.uploadStart - t0, upload: marks.uploadEnd - marks.uploadStart, insert: marks.insertEnd - marks.insertStart };
  } finally {
    window.fetch = realFetch;
  }
})()`;

function pubCurl(args) {
  const out = execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", ...args]).toString().trim().split(" ");
  if (!out[0].startsWith("2")) throw new Error("curl answered " + out[0]);
  return Number(out[1]) * 1000;
}

function pubCat(file) {
  const t0 = process.hrtime.bigint();
  execFileSync("sh", ["-c", 'cat "$1" > /dev/null', "sh", file]);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// The peers of publish `i` of `clip`, signed in as `user` ({access_token, user}) on the
// project at `url`: cat of the file, curl's upload of it and curl's insert of a post row.
function publishPeers({ url, user, clip }, i) {
  const auth = ["-H", "apikey: " + KEY, "-H", "Authorization: Bearer " + user.access_token];
  const row = JSON.stringify({ author_id: user.user.id, title: "Bench clip", caption: "", game_tag: "VALORANT",
    video_url: url + "/storage/v1/object/public/orvex-media/" + user.user.id + "/curl.mp4", duration_secs: 30,
    resolution_label: "1080p • 60 FPS • NVENC" });
  return {
    cat: pubCat(clip),
    curlUpload: pubCurl(["-X", "POST", ...auth, "-H", "Content-Type: video/mp4", "-H", "x-upsert: true",
      "--data-binary", "@" + clip, url + "/storage/v1/object/orvex-media/" + user.user.id + "/curl_" + i + ".mp4"]),
    curlInsert: pubCurl(["-X", "POST", ...auth, "-H", "Content-Type: application/json", "--data-binary", row,
      url + "/rest/v1/social_posts"]),
  };
}

// `count` publishes of `clip` (the library's only clip) from the page at `pageUrl`,
// signed in as `user` ({access_token, refresh_token, user}) on the project at `url`;
// each followed by its peers.
async function publishRuns({ pageUrl, url, user, clip, count }) {
  const browser = await pubBrowser(pageUrl);
  try {
    await browser.until("document.readyState === 'complete' && typeof socialState === 'object'");
    await browser.evaluate("localStorage.setItem('wluwu_xm_rhuzxrr_n9', " + JSON.stringify(JSON.stringify(user)) + ")");
    await browser.reload();
    await browser.until("socialState.profile && state.clips.length === 1");
    const runs = [];
    for (let i = 0; i < count; i++) runs.push({ ...(await browser.evaluate(PUB_ONCE)), ...publishPeers({ url, user, clip }, i) });
    return runs;
  } finally {
    await browser.close();
  }
}

function publishLines(runs, what) {
  const pick = (k) => median(runs.map((r) => r[k]));
  const ratio = (page, peer) => (pick(page) / Math.max(pick(peer), 0.1)).toFixed(1) + "x";
  console.log("publish of a 40 MB clip, " + what + " (median of " + runs.length + "): read " + pick("read").toFixed(0) +
    " ms, upload " + pick("upload").toFixed(0) + " ms, insert " + pick("insert").toFixed(0) + " ms");
  console.log("  beside their peers: read / cat " + pick("cat").toFixed(0) + " ms = " + ratio("read", "cat") +
    "; upload / curl " + pick("curlUpload").toFixed(0) + " ms = " + ratio("upload", "curlUpload") +
    "; insert / curl " + pick("curlInsert").toFixed(0) + " ms = " + ratio("insert", "curlInsert"));
}

module.exports = { PUB_ONCE, publishPeers, publishRuns, publishLines };
