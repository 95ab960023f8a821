// The social tab against a private cluster of its own (scripts/hosted), signed in:
//  * the redraw of the feed, the creators directory and the right rail with 40 posts of
//    five comments each (all shown) and 50 creators, with the feed in front (median and
//    worst of `--redraws N`, the layout they cause included), against the 30 ms goal, in
//    headless Chromium (the http host) and in WebKitGTK (the desktop host on an Xvfb
//    display of its own, driven through its test hook), printed with the
//    ratio WebKitGTK to Chromium;
//  * the publish of a 40 MB clip from the library, split into the read through the
//    bridge, the upload to storage and the post's insert, each beside its peer (cat, and
//    curl's upload and insert) as a ratio (social_publish.js), in both hosts.
//   node bench/social_feed_bench.js [--browser chromium|webkitgtk|both] [--redraws N] [--publishes N]
// Exits with 77 (for ctest) when the WebKitGTK half is asked for and Xvfb is missing.
// One script thread; every wait is bounded.
"use strict";

const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { option, median, fixture, inWebKit, withWebKit, skipWebKit } = require("./page_bench.js");
const { PUB_ONCE, publishPeers, publishRuns, publishLines } = require("./social_publish.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const ROOT = path.join(__dirname, "..");
const BUILD = process.env.ORVEX_BUILD_DIR || path.join(ROOT, "build");
const CLIP_BYTES = 40 * 1024 * 1024;
const PASSWORD = "secret-pass";

async function hosted(url, method, p, body, token) {
  const headers = { apikey: KEY, "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  const r = await fetch(url + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (r.status >= 400) throw new Error(method + " " + p + ": " + r.status + " " + text);
  return text ? JSON.parse(text) : null;
}

function sql(cluster, statement) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", cluster.HOSTED_SOCKET, "-U", "postgres", "-d", "orvex", "-c", statement],
    { env: Object.assign({}, process.env, { PGPASSFILE: cluster.HOSTED_SUPER_PASSFILE }), stdio: ["ignore", "ignore", "inherit"] });
}

// 49 more creators, 40 posts of theirs with five comments each, all in one statement.
function seed(cluster, me) {
  sql(cluster, `
    WITH u AS (INSERT INTO auth.users (email) SELECT 'c' || g || '@bench.test' FROM generate_series(1, 49) g RETURNING id, email)
    INSERT INTO public.profiles (id, username, display_name, bio, favorite_game, onboarding_completed, created_at)
      SELECT id, split_part(email, '@', 1), 'Creator ' || split_part(email, '@', 1), 'Bio of a creator', 'VALORANT', true,
             now() - interval '1 day' FROM u;
    INSERT INTO public.social_posts (author_id, title, caption, game_tag, created_at)
      SELECT p.id, 'Post ' || g, 'A caption for post ' || g, (ARRAY['VALORANT','Roblox','Counter-Strike 2','Apex Legends'])[1 + g % 4],
             now() - g * interval '1 minute'
        FROM generate_series(1, 40) g JOIN LATERAL (SELECT id FROM public.profiles WHERE id <> '${me}' ORDER BY random() LIMIT 1) p ON true;
    INSERT INTO public.post_comments (post_id, author_id, body, created_at)
      SELECT s.id, '${me}', 'Comment ' || k, now() - k * interval '1 second' FROM public.social_posts s, generate_series(1, 5) k;
    INSERT INTO public.user_follows (follower_id, following_id) SELECT '${me}', id FROM public.profiles WHERE id <> '${me}' LIMIT 10;`);
}

// ---- redraws -------------------------------------------------------------------------
// Scripts are expressions, so either engine runs them: Chromium through page.evaluate, the
// desktop host through its test hook.

// Signs in through the account view's form as a user would; LOADED answers once the three
// loads have filled the feed, the directory and the library.
const SIGN_IN = (email, password) => `(() => {
  document.getElementById("top-account-btn").click();
  document.getElementById("soc-in-email").value = ${JSON.stringify(email)};
  document.getElementById("soc-in-password").value = ${JSON.stringify(password)};
  document.getElementById("soc-auth-form").requestSubmit();
  return true;
})()`;
const LOADED = `(() => typeof socialState === "object" && !!socialState.profile && socialState.posts.length === 40 &&
  socialState.creators.length === 50 && (state.clips || []).length === 1)()`;

// The social tab in front on the feed, every post's comments open.
const SHOW_FEED = `(() => {
  switchTab("social");
  socialState.posts.forEach((p) => socialState.openCommentPosts.add(String(p.id)));
  switchSocialSubView("feed");
  return true;
})()`;

// `count` redraws of the three, each timed by part with the layout it causes. Before each,
// untimed, the rows are replaced by fresh copies as a refresh hands them over; with
// `changed` every post and creator also differs from the last drawing (its views or bio),
// so nothing drawn before can be kept.
const REDRAWS = (count, changed) => `(() => {
  const runs = [];
  for (let i = 0; i < ${count}; i++) {
    socialState.posts = JSON.parse(JSON.stringify(socialState.posts));
    socialState.creators = JSON.parse(JSON.stringify(socialState.creators));
    if (${changed}) {
      socialState.posts.forEach((p) => { p.views_count = (Number(p.views_count) || 0) + 1; });
      socialState.creators.forEach((c) => { c.bio = "Bio of a creator, redraw " + i + " " + performance.now(); });
    }
    const t0 = performance.now();
    renderSocialFeed();
    const t1 = performance.now();
    renderSocialCreators();
    const t2 = performance.now();
    renderRightRailWidgets();
    const t3 = performance.now();
    void document.body.offsetHeight;
    const t4 = performance.now();
    runs.push({ total: t4 - t0, feed: t1 - t0, creators: t2 - t1, rail: t3 - t2, layout: t4 - t3 });
  }
  return runs;
})()`;

// The two kinds of redraw runs in one engine, `run(script)` answering a script's value.
async function redrawRuns(run, n) {
  await run(SHOW_FEED);
  await run(REDRAWS(3, true)); // warm-up
  return { same: await run(REDRAWS(n, false)), changed: await run(REDRAWS(n, true)) };
}

const REDRAW_KINDS = [
  ["same", "a refresh with nothing new"],
  ["changed", "every post and creator changed"],
];

// One engine's redraw lines; `baseline` is Chromium's runs, when measured.
function printRedraws(name, drawn, baseline) {
  const med = (runs, k) => median(runs.map((r) => r[k]));
  console.log(name + ": social redraw (feed of 40 posts x 5 comments shown, 50 creators, rail; goal 30 ms):");
  for (const [kind, what] of REDRAW_KINDS) {
    const runs = drawn[kind];
    const total = med(runs, "total");
    console.log("  after " + what + ", median of " + runs.length + ": " + total.toFixed(2) + " ms, worst " +
      Math.max(...runs.map((r) => r.total)).toFixed(2) + " ms; goal " + (total < 30 ? "met" : "MISSED") + " (" +
      (total / 30).toFixed(2) + "x the goal)");
    console.log("    feed " + med(runs, "feed").toFixed(2) + " ms, creators " + med(runs, "creators").toFixed(2) + " ms, rail " +
      med(runs, "rail").toFixed(2) + " ms, layout " + med(runs, "layout").toFixed(2) + " ms");
    if (baseline) {
      const ratio = (k) => (med(runs, k) / Math.max(med(baseline[kind], k), 0.01)).toFixed(2) + "x";
      console.log("    ratio WebKitGTK to Chromium: total " + ratio("total") + " (feed " + ratio("feed") + ", creators " +
        ratio("creators") + ", rail " + ratio("rail") + ", layout " + ratio("layout") + ")");
    }
  }
}

// ---- the two engines ------------------------------------------------------------------

// The library's clip, 40 MB of noise, in a sandbox's clips folder.
function putClip(sandbox) {
  const folder = path.join(sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fs.mkdirSync(folder, { recursive: true });
  const clip = path.join(folder, "Bench_40MB.mp4");
  fs.writeFileSync(clip, crypto.randomBytes(CLIP_BYTES));
  return clip;
}

async function chromium(bench) {
  const session = await fixture.startSession({ env: { SUPABASE_URL: bench.url } });
  try {
    const clip = putClip(session.app.sandbox);
    const page = await session.open("main");
    const run = (script) => page.evaluate(script);
    await run(SIGN_IN(bench.email, PASSWORD));
    await fixture.waitFor(() => run(LOADED), 30000, "the social tab loaded in Chromium");
    const drawn = await redrawRuns(run, bench.redraws);
    printRedraws("Chromium", drawn, null);
    if (bench.publishes > 0) {
      const user = { access_token: bench.user.access_token, refresh_token: bench.user.refresh_token, user: bench.user.user };
      publishLines(await publishRuns({ pageUrl: session.app.pageUrl("main"), url: bench.url, user, clip,
        count: bench.publishes }), "Chromium on the http host");
    }
    session.check(require("node:assert"));
    return drawn;
  } finally {
    await session.close();
  }
}

// WebKitGTK's redraw runs and publishes, or null without Xvfb.
function webkit(bench) {
  let clip = null;
  return withWebKit(async (hook) => {
    const run = (script) => inWebKit(hook, "return " + script + ";");
    await fixture.waitFor(() => run(`document.readyState === "complete" && typeof socialState === "object"`).catch(() => false),
      30000, "the page in WebKitGTK");
    await run(SIGN_IN(bench.email, PASSWORD));
    await fixture.waitFor(() => run(LOADED), 30000, "the social tab loaded in WebKitGTK");
    const drawn = await redrawRuns(run, bench.redraws);
    // The hook answers within seconds: each publish is started, then its result polled.
    const published = [];
    for (let i = 0; i < bench.publishes; i++) {
      await run(`(window.__benchPublish = null, ${PUB_ONCE}.then((r) => (window.__benchPublish = r),
        (e) => (window.__benchPublish = { error: String(e) })), true)`);
      const result = await fixture.waitFor(() => run("window.__benchPublish"), 150000, "the publish in WebKitGTK");
      if (result.error) throw new Error("the publish in WebKitGTK: " + result.error);
      published.push({ ...result, ...publishPeers({ url: bench.url, user: bench.user, clip }, "webkit_" + i) });
    }
    return { drawn, published };
  }, (sandbox) => {
    sandbox.env.SUPABASE_URL = bench.url;
    clip = putClip(sandbox);
  });
}

async function main() {
  const browser = option("browser", "both");
  if (!["chromium", "webkitgtk", "both"].includes(browser)) throw new Error("--browser: chromium, webkitgtk or both");
  const bench = { redraws: option("redraws", 30), publishes: option("publishes", 3),
    email: "bench@example.test" };
  // The state file goes in a folder of this run's own (the script refuses a shared one).
  const stateFileFolder = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-social-feed-bench-"));
  const stateFile = path.join(stateFileFolder, "cluster.state");
  execFileSync(path.join(ROOT, "scripts/hosted"), ["start", "--state", stateFile, "--test", "--binary",
    path.join(BUILD, "src/hosted/orvex-hosted"), "--key", KEY], { stdio: ["ignore", "ignore", "inherit"] });
  try {
    const cluster = fixture.readStateFile(stateFile);
    bench.url = cluster.HOSTED_URL;
    const user = await hosted(bench.url, "POST", "/auth/v1/signup", { email: bench.email, password: PASSWORD });
    await hosted(bench.url, "POST", "/rest/v1/profiles", { id: user.user.id, username: "bencher", onboarding_completed: true },
      user.access_token);
    seed(cluster, user.user.id);
    bench.user = user;

    console.log("Load average at start: " + os.loadavg().map((l) => l.toFixed(2)).join(", ") + " (" + os.cpus().length + " cores)");
    const base = browser === "webkitgtk" ? null : await chromium(bench);
    if (browser === "chromium") return;
    const measured = await webkit(bench);
    if (measured === null) {
      return skipWebKit();
    }
    printRedraws("WebKitGTK", measured.drawn, base);
    if (measured.published.length > 0) publishLines(measured.published, "WebKitGTK on the gtk host");
  } finally {
    execFileSync(path.join(ROOT, "scripts/hosted"), ["stop", "--state", stateFile], { stdio: "ignore" });
    fs.rmSync(stateFileFolder, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
