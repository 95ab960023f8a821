// The publish of a library clip as a user's browser does it, split into its three
// phases, each beside the tool a user would reach for instead:
//   read    invoke("read_clip_file_bytes") through the bridge, to the upload's start   cat
//   upload  the clip's POST to storage, preflight included                               curl
//   insert  the post's row                                                                curl
// The page runs in a Chromium of its own driven over a bare DevTools pipe
// (devtools_pipe.js): the page tests' browser hands its driver each request body, 40 MB as
// base64, which stalls that page's network for seconds (uploads and the insert after them
// appear 5-10 times slower than a user's browser is).
// Used by social_feed_bench.js, which runs PUB_ONCE in WebKitGTK through the gtk host's test
// hook as well. One script thread; every wait is bounded.
"use strict";

const { execFileSync } = require("node:child_process");
const { median } = require("./page_bench.js");
const { pipeBrowser } = require("./devtools_pipe.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const WAIT_MS = 120000;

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
  const browser = await pipeBrowser();
  try {
    const page = await browser.open(pageUrl);
    await page.until("document.readyState === 'complete' && typeof socialState === 'object'");
    await page.evaluate("localStorage.setItem('wluwu_xm_rhuzxrr_n9', " + JSON.stringify(JSON.stringify(user)) + ")");
    await page.reload();
    await page.until("socialState.profile && state.clips.length === 1");
    const runs = [];
    for (let i = 0; i < count; i++) runs.push({ ...(await page.evaluate(PUB_ONCE)), ...publishPeers({ url, user, clip }, i) });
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
