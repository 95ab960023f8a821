// The social tab against a private cluster of its own (scripts/hosted), in headless
// Chromium on the http host, signed in:
//  * the redraw of the feed, the creators directory and the right rail with 40 posts of
//    five comments each and 50 creators (median and worst of `--redraws N`, layout
//    included), against the 30 ms goal;
//  * the publish of a 40 MB clip from the library, split into the read through the
//    bridge, the upload to storage and the post's insert, each beside its peer (cat, and
//    curl's upload and insert) as a ratio (social_publish.js).
//   node bench/social_feed_bench.js [--redraws N] [--publishes N]
// One script thread; every wait is bounded.
"use strict";

const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { option, median, fixture } = require("./page_bench.js");
const { publishRuns, publishLines } = require("./social_publish.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const ROOT = path.join(__dirname, "..");
const BUILD = process.env.ORVEX_BUILD_DIR || path.join(ROOT, "build");
const CLIP_BYTES = 40 * 1024 * 1024;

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

async function redraws(page, n) {
  return page.evaluate((count) => {
    const runs = [];
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      renderSocialFeed();
      const t1 = performance.now();
      renderSocialCreators();
      const t2 = performance.now();
      renderRightRailWidgets();
      const t3 = performance.now();
      void document.body.offsetHeight; // layout included
      const t4 = performance.now();
      runs.push({ total: t4 - t0, feed: t1 - t0, creators: t2 - t1, rail: t3 - t2, layout: t4 - t3 });
    }
    return runs;
  }, n);
}

async function main() {
  const n = option("redraws", 30);
  const publishes = option("publishes", 3);
  const stateFile = path.join(os.tmpdir(), "orvex-social-feed-bench-" + process.pid + ".state");
  execFileSync(path.join(ROOT, "scripts/hosted"), ["start", "--state", stateFile, "--test", "--binary",
    path.join(BUILD, "src/hosted/orvex-hosted")], { stdio: ["ignore", "ignore", "inherit"] });
  let session;
  try {
    const cluster = fixture.readStateFile(stateFile);
    const url = cluster.HOSTED_URL;
    const user = await hosted(url, "POST", "/auth/v1/signup", { email: "bench@example.test", password: "secret-pass" });
    await hosted(url, "POST", "/rest/v1/profiles", { id: user.user.id, username: "bencher", onboarding_completed: true }, user.access_token);
    seed(cluster, user.user.id);

    session = await fixture.startSession({ env: { SUPABASE_URL: url } });
    const folder = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
    fs.mkdirSync(folder, { recursive: true });
    const clip = path.join(folder, "Bench_40MB.mp4");
    fs.writeFileSync(clip, crypto.randomBytes(CLIP_BYTES));
    const page = await session.open("main");
    await page.evaluate((s) => localStorage.setItem("wluwu_xm_rhuzxrr_n9", s),
      JSON.stringify({ access_token: user.access_token, refresh_token: user.refresh_token, user: user.user }));
    await page.reload();
    await page.waitForFunction(() => socialState.profile && socialState.posts.length === 40 && socialState.creators.length === 50 &&
      state.clips.length === 1, null, { timeout: 30000 });
    await page.evaluate(() => socialState.posts.forEach((p) => socialState.openCommentPosts.add(String(p.id))));

    await redraws(page, 3); // warm-up
    const drawn = await redraws(page, n);
    const part = (k) => median(drawn.map((r) => r[k])).toFixed(2);
    const med = median(drawn.map((r) => r.total));
    console.log("social redraw (feed of 40 posts x 5 comments, 50 creators, rail), median of " + n + ": " + med.toFixed(2) +
      " ms, worst " + Math.max(...drawn.map((r) => r.total)).toFixed(2) + " ms; goal 30 ms: " + (med < 30 ? "met" : "MISSED"));
    console.log("  feed " + part("feed") + " ms, creators " + part("creators") + " ms, rail " + part("rail") + " ms, layout " +
      part("layout") + " ms");

    const signedIn = { access_token: user.access_token, refresh_token: user.refresh_token, user: user.user };
    publishLines(await publishRuns({ pageUrl: session.app.pageUrl("main"), url, user: signedIn, clip, count: publishes }),
      "Chromium on the http host");
    session.check(require("node:assert"));
  } finally {
    if (session) await session.close();
    execFileSync(path.join(ROOT, "scripts/hosted"), ["stop", "--state", stateFile], { stdio: "ignore" });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
