// The social tab's feed, composer, creators and right rail against the real program and
// the running orvex-hosted of the test cluster (tests/hosted's fixture, named by
// ORVEX_HOSTED_STATE), in headless Chromium. Users are made through the API; posts,
// likes, comments and follows are seeded in SQL as the cluster's superuser, with fixed
// times. Clips are made by ffmpeg in the program's clips folder and posted from the
// library player or the composer; the hosted request log and its tables are the oracle.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startSession, waitFor } = require("./fixture.js");

const { KEY, PASSWORD, HOSTED, URL_BASE, hosted, control, requestLog, dropExpectedErrors } = require("./social_support.js");
const PUBLIC = URL_BASE + "/storage/v1/object/public/orvex-media/";
const MARKUP = `<img src=x onerror="window.__pwned=1">'q"`;
const TOO_LARGE = "Clip exceeds 50 MB social upload limit. Trim it first.";
const GUARD = "Sign in to interact on Orvex Social";

// One statement as the cluster's superuser; answers the rows as lists of texts.
function sql(statement) {
  const out = execFileSync("psql", ["-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", HOSTED.HOSTED_SOCKET,
    "-U", "postgres", "-d", "orvex", "-c", statement], { env: Object.assign({}, process.env, { PGPASSFILE: HOSTED.HOSTED_SUPER_PASSFILE }) });
  return out.toString().split("\n").filter((l) => l !== "").map((l) => l.split("\t"));
}
const lit = (v) => "'" + String(v).replace(/'/g, "''") + "'";

// A user made through the API with a finished profile; `fields` go into the profile in SQL.
async function seedUser(email, username, fields = {}, createdAt = null) {
  const s = (await hosted("POST", "/auth/v1/signup", { email, password: PASSWORD })).json;
  assert.ok(s && s.access_token, JSON.stringify(s));
  const row = Object.assign({ id: s.user.id, username, display_name: username, onboarding_completed: true }, fields);
  if (createdAt) row.created_at = createdAt;
  const cols = Object.keys(row);
  const vals = cols.map((c) => (c === "connections" ? lit(JSON.stringify(row[c])) + "::jsonb" : typeof row[c] === "boolean" ? String(row[c]) : lit(row[c])));
  sql(`INSERT INTO public.profiles (${cols.join(",")}) VALUES (${vals.join(",")})`);
  return { id: s.user.id, token: s.access_token, email, username };
}

function seedPost(author, fields) {
  const row = Object.assign({ author_id: author.id, title: "Post" }, fields);
  const cols = Object.keys(row);
  return sql(`INSERT INTO public.social_posts (${cols.join(",")}) VALUES (${cols.map((c) => lit(row[c])).join(",")}) RETURNING id`)[0][0];
}
const seedComment = (postId, author, body, at) =>
  sql(`INSERT INTO public.post_comments (post_id, author_id, body, created_at) VALUES (${lit(postId)}, ${lit(author.id)}, ${lit(body)}, ${lit(at)})`);
const seedLike = (postId, user) => sql(`INSERT INTO public.post_likes (post_id, user_id) VALUES (${lit(postId)}, ${lit(user.id)})`);
const seedFollow = (a, b) => sql(`INSERT INTO public.user_follows (follower_id, following_id) VALUES (${lit(a.id)}, ${lit(b.id)})`);
const count = (statement) => Number(sql(statement)[0][0]);

async function start(t, opts = {}) {
  const session = await startSession(Object.assign({ env: { SUPABASE_URL: URL_BASE } }, opts));
  t.after(() => session.close());
  const page = await session.open("main");
  await page.evaluate(() => {
    window.__toasts = [];
    const shown = showToast;
    showToast = (msg, isErr = false) => { window.__toasts.push([String(msg), !!isErr]); shown(msg, isErr); };
  });
  return { session, page };
}
// Waits for a toast and takes it off the list, so the next wait needs a new one.
const waitToast = (page, text, isErr = false) => page.waitForFunction(([t, e]) => {
  const at = window.__toasts.findIndex((x) => x[0] === t && x[1] === e);
  if (at >= 0) window.__toasts.splice(at, 1);
  return at >= 0;
}, [text, isErr]);

async function typeInto(page, selector, text) {
  await page.focus(selector);
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.type(text);
}

// Double-clicks `target` with the page's POST to `pathname` held until both clicks are in:
// on a busy machine the first click's whole round trip could end between the two, and the
// second would be a new click. Answers how to stop holding (after the effect was awaited).
async function dblclickHolding(page, target, pathname) {
  let bothClicked;
  const clicked = new Promise((r) => { bothClicked = r; });
  const held = (url) => url.pathname === pathname;
  const hold = async (route) => {
    if (route.request().method() === "POST") await clicked;
    await route.continue();
  };
  await page.route(held, hold);
  try {
    await target.dblclick();
  } finally {
    bothClicked();
  }
  return () => page.unroute(held, hold);
}

// Signs in by the sign-in card, as a user would, and waits for the reloaded feed.
async function signIn(page, email) {
  await page.click("#top-account-btn");
  await typeInto(page, "#soc-in-email", email);
  await typeInto(page, "#soc-in-password", PASSWORD);
  await page.keyboard.press("Enter");
  await page.waitForFunction((e) => socialState.session && socialState.session.user.email === e && socialState.profile, email);
  await page.waitForFunction(() => socialState.subView === "feed");
}

const feedTitles = (page) => page.$$eval("#soc-feed-stream .soc-post-title", (n) => n.map((x) => x.textContent));
const postCard = (page, title) => page.locator("#soc-feed-stream .soc-post").filter({ has: page.locator(".soc-post-title", { hasText: title }) });
const postsOf = (author) => sql(`SELECT title, video_url, duration_secs, resolution_label, game_tag, caption FROM public.social_posts
  WHERE author_id = ${lit(author.id)} ORDER BY created_at DESC`);

// Clips made once per run by ffmpeg (and checked by ffprobe): name, input, codec options.
const CLIPS = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-soc-clips-"));
  const make = (name, codec) => {
    const out = path.join(dir, name);
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "2", ...codec, "-an", "-y", out]);
    return out;
  };
  const mp4 = make("Ace_Round_Clutch.MP4", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"]);
  const webm = make("Session_Two.webm", ["-c:v", "libvpx", "-b:v", "500k"]);
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration:stream=height,r_frame_rate",
    "-of", "json", mp4]).toString());
  assert.strictEqual(probe.streams[0].height, 360);
  assert.strictEqual(probe.streams[0].r_frame_rate, "30/1");
  assert.ok(Math.abs(Number(probe.format.duration) - 2) < 0.1, probe.format.duration);
  return { dir, mp4, webm };
})();

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
function fillClips(session, extra = []) {
  const folder = clipsFolder(session);
  fs.mkdirSync(folder, { recursive: true });
  const now = Date.now() / 1000;
  const put = (from, name, age) => {
    const to = path.join(folder, name);
    fs.copyFileSync(from, to);
    execFileSync("touch", ["-d", "@" + Math.floor(now - age), to]);
  };
  put(CLIPS.mp4, "Ace_Round_Clutch.MP4", 10);
  put(CLIPS.webm, "Session_Two.webm", 100);
  for (const [name, size, age] of extra) {
    const to = path.join(folder, name);
    fs.writeFileSync(to, "");
    fs.truncateSync(to, size);
    execFileSync("touch", ["-d", "@" + Math.floor(now - age), to]);
  }
  return folder;
}
async function loadLibrary(page, n) {
  await page.evaluate(() => loadClips());
  await page.waitForFunction((k) => state.clips.length === k, n);
}

test("signed out: public loads, follow buttons, no delete, the guard on like; hosted texts with markup stay text", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const ann = await seedUser("ann@example.test", MARKUP, { display_name: MARKUP, status_text: MARKUP, bio: MARKUP,
    favorite_game: MARKUP, auth_provider: `x" onmouseover="window.__pwned=2`, avatar_url: `javascript:window.__pwned=3`,
    banner_color: "red;position:fixed" }, "2026-01-01T00:00:00Z");
  const ben = await seedUser("ben@example.test", "ben", { favorite_game: "Roblox" }, "2026-01-02T00:00:00Z");
  const p1 = seedPost(ann, { title: MARKUP, caption: MARKUP, game_tag: MARKUP, resolution_label: MARKUP, created_at: "2026-12-01T10:00:00Z" });
  seedComment(p1, ben, MARKUP, "2026-12-01T11:00:00Z");
  seedLike(p1, ben);
  seedPost(ben, { title: "Ben's ace", game_tag: "Roblox", video_url: "javascript:alert(1)", created_at: "2026-12-02T10:00:00Z" });

  const { session, page } = await start(t);
  const requests = [];
  page.on("request", (r) => r.url().startsWith(URL_BASE) && requests.push({ method: r.method(), url: r.url(), auth: r.headers().authorization }));
  await page.click("#btn-soc-refresh");
  await page.waitForFunction(() => document.querySelectorAll("#soc-feed-stream .soc-post").length === 2);
  const loads = requests.filter((r) => r.method === "GET");
  assert.deepStrictEqual(loads.map((r) => new URL(r.url).pathname).sort(), ["/rest/v1/profiles", "/rest/v1/social_posts", "/rest/v1/user_follows"]);
  assert.ok(loads.every((r) => r.auth === undefined), JSON.stringify(loads));

  assert.deepStrictEqual(await feedTitles(page), ["Ben's ace", MARKUP]);
  const view = await page.evaluate(() => ({
    follows: Array.from(document.querySelectorAll("#tab-social [data-soc-follow]"), (b) => b.textContent),
    deletes: document.querySelectorAll("[data-soc-del-post]").length,
    videos: document.querySelectorAll("#soc-feed-stream video").length,
    counts: ["soc-count-posts", "soc-count-creators", "soc-count-following"].map((id) => document.getElementById(id).textContent),
  }));
  assert.deepStrictEqual(view, { follows: ["+ Follow", "+ Follow", "+ Follow", "+ Follow", "+ Follow", "+ Follow"],
    deletes: 0, videos: 0, counts: ["2", "2", "0"] });

  // Markup in every hosted text of a post, comment and profile shows literally.
  const card = postCard(page, MARKUP);
  assert.strictEqual(await card.locator(".soc-post-caption").textContent(), MARKUP);
  assert.strictEqual(await card.locator(".soc-comment-body").textContent(), MARKUP);
  assert.strictEqual(await card.locator(".soc-post-name").textContent(), MARKUP);
  assert.strictEqual(await card.locator(".soc-post-status").textContent(), MARKUP);
  assert.strictEqual(await card.locator(".soc-game-pill").textContent(), MARKUP);
  assert.strictEqual(await card.locator(".soc-highlight-meta").textContent(), MARKUP + " • 0 views");
  assert.strictEqual(await card.locator(".soc-highlight-badge").textContent(), "● " + MARKUP + " • 30s CLIP");
  assert.strictEqual(await card.locator(".soc-comment-author").textContent(), "@ben");
  await page.click("[data-soc-view=creators]");
  const creator = page.locator(".soc-creator-card").first();
  assert.deepStrictEqual(await creator.evaluate((c) => [c.querySelector(".soc-creator-name").textContent,
    c.querySelector(".soc-creator-line").textContent, c.querySelector(".soc-creator-bio").textContent,
    c.querySelector(".soc-creator-bar").style.background, c.querySelector(".soc-prov-chip").className,
    c.querySelectorAll("img").length]),
  [MARKUP, "@" + MARKUP + " • " + MARKUP, MARKUP, "linear-gradient(90deg, rgb(139, 92, 246), rgb(56, 189, 248))",
    "soc-prov-chip xonmouseoverwindow__pwned2", 0]);
  assert.deepStrictEqual(await page.$$eval("#rw-friends-list .soc-rw-name", (n) => n.map((x) => x.textContent)), [MARKUP, "ben"]);
  assert.strictEqual(await page.textContent("#rw-friends-list .soc-rw-line"), MARKUP + " • @" + MARKUP);
  assert.deepStrictEqual(await page.evaluate(() => [window.__pwned, document.querySelectorAll("#tab-social img[src=x]").length]), [undefined, 0]);
  await session.screenshot(page, "social-creators");

  // ♡ signed out: the sign-in card with the guard's text, and nothing sent.
  await page.click("[data-soc-view=feed]");
  const before = requests.length;
  await postCard(page, "Ben's ace").locator("[data-soc-like]").click();
  await waitToast(page, GUARD);
  assert.deepStrictEqual(await page.evaluate(() => [socialState.subView, document.getElementById("soc-auth-guest-view").hidden,
    document.getElementById("soc-auth-title").textContent]), ["account", false, "Welcome back"]);
  assert.deepStrictEqual(requests.slice(before).filter((r) => r.method !== "GET"), []);
  // The comment field's Enter and the composer route the same way.
  await page.click("[data-soc-view=feed]");
  await page.focus("#soc-feed-stream [data-soc-comment-in]");
  await page.keyboard.type("hello");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => socialState.subView === "account");
  await page.click("[data-soc-view=feed]");
  await page.click("#btn-soc-toggle-composer");
  await page.waitForFunction(() => socialState.subView === "account");
  assert.strictEqual(await page.isVisible("#soc-composer-card"), false);
  assert.deepStrictEqual(requests.slice(before).filter((r) => r.method !== "GET"), []);
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("btn-rw-quest-cta").textContent,
    document.getElementById("q-task-signin").textContent, document.getElementById("q-task-post").classList.contains("done")]),
  ["Sign In to Start Quest", "○Sign in to Orvex Social", false]);
  session.check(assert);
});

test("publishing: a highlight post, library clips with their own facts, WebM, the size limit and a failed insert", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const me = await seedUser("poster@example.test", "poster");
  const { session, page } = await start(t);
  const folder = fillClips(session, [["Huge_Play.mp4", 60 * 1024 * 1024, 200]]);
  await loadLibrary(page, 3);
  await signIn(page, me.email);

  // A highlight post from "+ Post Clip": the exact row, the toast, first in the feed.
  await page.click("#btn-soc-toggle-composer");
  assert.strictEqual(await page.isVisible("#soc-composer-card"), true);
  assert.deepStrictEqual(await page.$$eval("#soc-comp-clip-sel option", (o) => o.map((x) => [x.value === "" ? "" : "path", x.textContent])),
    [["", "Highlight Post (No local video attached)"], ["path", "Ace_Round_Clutch.MP4 (0.0 MB)".replace("0.0", (fs.statSync(CLIPS.mp4).size / 1048576).toFixed(1))],
      ["path", "Session_Two.webm (" + (fs.statSync(CLIPS.webm).size / 1048576).toFixed(1) + " MB)"], ["path", "Huge_Play.mp4 (60.0 MB, over 50 MB: trim in Editor)"]]);
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Enter a title for your clip post", true);
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), "soc-comp-title");
  await page.keyboard.type("  Team wipe on B  ");
  await page.fill("#soc-comp-caption", "  comms were clean ");
  await page.selectOption("#soc-comp-game-sel", "Roblox");
  await session.screenshot(page, "social-composer");
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Published clip to Orvex Social!");
  assert.deepStrictEqual(postsOf(me), [["Team wipe on B", "", "30", "Native • 60 FPS • NVENC", "Roblox", "comms were clean"]]);
  assert.deepStrictEqual((await feedTitles(page))[0], "Team wipe on B");
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-composer-card").hidden,
    document.getElementById("soc-comp-title").value, document.getElementById("soc-comp-status").textContent]), [true, "", ""]);

  // A 2 s clip from the library player: its object, public address and its own facts.
  await page.click(".rail-btn[data-tab=library]");
  await page.locator(".clip-card").filter({ hasText: "Ace_Round_Clutch" }).locator(".clip-thumb").click();
  await page.click("#modal-post-social-btn");
  await page.waitForFunction(() => !document.getElementById("soc-composer-card").hidden);
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-comp-title").value,
    document.getElementById("soc-comp-clip-sel").selectedOptions[0].textContent.startsWith("Ace_Round_Clutch.MP4"),
    document.activeElement.id]), ["Ace Round Clutch", true, "soc-comp-title"]);
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Published clip to Orvex Social!");
  const objects = sql(`SELECT name, content_type, size FROM storage.objects ORDER BY created_at`);
  assert.strictEqual(objects.length, 1);
  assert.match(objects[0][0], new RegExp("^" + me.id + "/\\d{13}_clip\\.mp4$"));
  assert.deepStrictEqual(objects[0].slice(1), ["video/mp4", String(fs.statSync(CLIPS.mp4).size)]);
  const clipPost = postsOf(me)[0];
  assert.deepStrictEqual(clipPost, ["Ace Round Clutch", PUBLIC + objects[0][0], "2", "360p • 30 FPS", "Roblox", ""]);
  const video = postCard(page, "Ace Round Clutch").locator("video");
  assert.strictEqual(await video.getAttribute("src"), clipPost[1]);
  await video.evaluate((v) => { v.muted = true; return v.play(); });
  await waitFor(() => video.evaluate((v) => v.currentTime > 0.2 && v.videoWidth === 640), 20000, "the posted clip playing");
  const ranged = (await requestLog()).filter((e) => e.path === "/storage/v1/object/public/orvex-media/" + objects[0][0]);
  assert.ok(ranged.some((e) => e.status === 206), JSON.stringify(ranged));

  // A WebM clip goes up as .webm with its own type; the library lists no facts for it.
  await page.click("#btn-soc-toggle-composer");
  await page.selectOption("#soc-comp-clip-sel", path.join(folder, "Session_Two.webm"));
  await page.fill("#soc-comp-title", "Web clip");
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Published clip to Orvex Social!");
  const webm = sql(`SELECT name, content_type FROM storage.objects WHERE name LIKE '%.webm'`);
  assert.strictEqual(webm.length, 1);
  assert.match(webm[0][0], new RegExp("^" + me.id + "/\\d{13}_clip\\.webm$"));
  assert.strictEqual(webm[0][1], "video/webm");
  assert.deepStrictEqual(postsOf(me)[0].slice(0, 4), ["Web clip", PUBLIC + webm[0][0], "30", "Native • 60 FPS • NVENC"]);

  // Over the back end's limit: its text, and neither upload nor post.
  const logBefore = (await requestLog()).length;
  await page.click("#btn-soc-toggle-composer");
  // The list marks the clip as over the limit and offers it no more: picked anyway (a clip
  // that grew after the list was made), the back end's own check still holds.
  await page.evaluate((p) => {
    const sel = document.getElementById("soc-comp-clip-sel");
    const option = Array.from(sel.options).find((o) => o.value === p);
    option.disabled = false;
    sel.value = p;
    sel.dispatchEvent(new Event("change", { bubbles: true }));
  }, path.join(folder, "Huge_Play.mp4"));
  await page.fill("#soc-comp-title", "Too big");
  await page.click("#btn-soc-publish-now");
  await waitToast(page, TOO_LARGE, true);
  assert.deepStrictEqual((await requestLog()).slice(logBefore).filter((e) => e.method !== "GET"), []);
  assert.strictEqual(postsOf(me).length, 3);
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-comp-title").value,
    document.getElementById("btn-soc-publish-now").disabled, document.getElementById("soc-comp-status").textContent]), ["Too big", false, ""]);

  // The insert fails after the upload: the uploaded object goes again.
  await control("inject", { method: "POST", path: "/rest/v1/social_posts", status: 500, body: { message: "insert refused" }, times: 1 });
  await page.selectOption("#soc-comp-clip-sel", path.join(folder, "Ace_Round_Clutch.MP4"));
  await page.fill("#soc-comp-title", "Lost insert");
  const uploadsBefore = (await requestLog()).length;
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "insert refused", true);
  await waitFor(async () => (await requestLog()).slice(uploadsBefore).some((e) => e.method === "DELETE"), 10000, "the object's delete");
  const tried = (await requestLog()).slice(uploadsBefore).filter((e) => e.method !== "GET").map((e) => [e.method, e.path.replace(/\d{13}/, "T"), e.status]);
  assert.deepStrictEqual(tried, [["POST", "/storage/v1/object/orvex-media/" + me.id + "/T_clip.mp4", 200],
    ["POST", "/rest/v1/social_posts", 500], ["DELETE", "/storage/v1/object/orvex-media/" + me.id + "/T_clip.mp4", 200]]);
  assert.strictEqual(count("SELECT count(*) FROM storage.objects"), 2);
  assert.strictEqual(postsOf(me).length, 3);

  // The clip list keeps its selection over a refill; a clip that is gone leaves none.
  await page.evaluate(() => populateComposerClipsDropdown());
  assert.strictEqual(await page.$eval("#soc-comp-clip-sel", (s) => s.value), path.join(folder, "Ace_Round_Clutch.MP4"));
  fs.rmSync(path.join(folder, "Ace_Round_Clutch.MP4"));
  await loadLibrary(page, 2);
  await page.evaluate(() => populateComposerClipsDropdown());
  assert.deepStrictEqual(await page.$eval("#soc-comp-clip-sel", (s) => [s.selectedIndex, s.options.length]), [-1, 3]);
  dropExpectedErrors(session);
  session.check(assert);
});

// An outage after the clip's upload: the post's insert and the clip's delete fail, the
// clip stays public with no post until the next reload of the feed, which deletes it. When
// the insert did go in and only its answer was lost, the clip stays with its post.
test("a publish cut short by an outage: its clip goes at the next contact, unless its post went in", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const me = await seedUser("outage@example.test", "outage");
  const { session, page } = await start(t);
  const folder = fillClips(session);
  await loadLibrary(page, 2);
  await signIn(page, me.email);
  const UNREACHABLE = "Orvex Social could not be reached. Check your connection and try again.";
  const hostedCalls = (url) => url.href.startsWith(URL_BASE + "/");
  const cases = [
    { title: "Cut short", insertLands: false, objects: 0, posts: 0 },
    { title: "Answer lost", insertLands: true, objects: 1, posts: 1 },
  ];
  for (const c of cases) {
    await t.test(c.title, async () => {
      // The outage: the insert (sent or not) and the clip's delete never answer.
      const outage = async (route) => {
        const request = route.request();
        const insert = request.method() === "POST" && request.url().startsWith(URL_BASE + "/rest/v1/social_posts");
        if (insert && c.insertLands) await route.fetch();
        if (insert || request.method() === "DELETE") return route.abort("internetdisconnected");
        return route.continue();
      };
      await page.route(hostedCalls, outage);
      await page.click("#btn-soc-toggle-composer");
      await page.selectOption("#soc-comp-clip-sel", path.join(folder, "Ace_Round_Clutch.MP4"));
      await page.fill("#soc-comp-title", c.title);
      await page.click("#btn-soc-publish-now");
      await waitToast(page, UNREACHABLE, true);
      assert.strictEqual(count("SELECT count(*) FROM storage.objects"), c.objects + (c.insertLands ? 0 : 1),
        "the clip is up, its post not seen");
      await page.unroute(hostedCalls, outage);
      await page.evaluate(() => { document.getElementById("soc-composer-card").hidden = true; });

      await page.evaluate(() => refreshOrvexSocial());
      await page.waitForFunction((key) => localStorage.getItem(key) === null, "orvex_social_pending_clips_v1");
      assert.strictEqual(count("SELECT count(*) FROM storage.objects"), c.objects);
      assert.strictEqual(postsOf(me).length, c.posts);
    });
  }
  dropExpectedErrors(session);
  session.check(assert);
});

test("channels, following, comments, likes, follows and delete", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const me = await seedUser("me@example.test", "me_player", {}, "2026-01-01T00:00:00Z");
  const bob = await seedUser("bob@example.test", "bob", { banner_color: "#ff0000" }, "2026-01-02T00:00:00Z");
  const cy = await seedUser("cy@example.test", "cy", {}, "2026-01-03T00:00:00Z");
  const tags = [["Counter-Strike 2", bob], ["COUNTER-strike 2", cy], ["cs2", bob], ["Valorant", cy], ["Apex Legends", bob]];
  const ids = tags.map(([tag, who], i) => seedPost(who, { title: "Post " + tag, game_tag: tag, created_at: `2026-12-0${i + 1}T10:00:00Z` }));
  // Five comments inserted out of time order.
  const talk = ids[4];
  for (const [body, at] of [["third", "2026-12-06T03:00:00Z"], ["first", "2026-12-06T01:00:00Z"], ["fifth", "2026-12-06T05:00:00Z"],
    ["second", "2026-12-06T02:00:00Z"], ["fourth", "2026-12-06T04:00:00Z"]]) seedComment(talk, cy, body, at);

  const { session, page } = await start(t);
  await signIn(page, me.email);
  await page.waitForFunction(() => document.querySelectorAll("#soc-feed-stream .soc-post").length === 5);

  // Channels: a table of tag case and stage themes.
  await page.click("#soc-stories-strip [data-soc-game='Counter-Strike 2']");
  assert.deepStrictEqual(await feedTitles(page), ["Post COUNTER-strike 2", "Post Counter-Strike 2"]);
  assert.deepStrictEqual(await page.$$eval("#tab-social [data-soc-game].active", (n) => n.map((x) => x.dataset.socGame)), ["Counter-Strike 2", "Counter-Strike 2"]);
  await page.click("#soc-stories-strip [data-soc-game=all]");
  const stages = await page.$$eval("#soc-feed-stream .soc-post", (n) => n.map((p) => [p.querySelector(".soc-post-title").textContent,
    p.querySelector(".soc-media-stage").className]));
  assert.deepStrictEqual(stages, [["Post Apex Legends", "soc-media-stage game-apex"], ["Post Valorant", "soc-media-stage game-val"],
    ["Post cs2", "soc-media-stage game-cs2"], ["Post COUNTER-strike 2", "soc-media-stage game-cs2"], ["Post Counter-Strike 2", "soc-media-stage game-cs2"]]);
  assert.deepStrictEqual(await page.$$eval("[data-trend-cnt]", (n) => n.map((x) => x.textContent)), ["1 clip", "Live feed", "2 clips", "1 clip"]);
  await page.click(".soc-trend-tile[data-soc-game=VALORANT]");
  assert.deepStrictEqual(await feedTitles(page), ["Post Valorant"]);
  await page.click("#soc-stories-strip [data-soc-game=all]");

  // Following with nobody followed: the empty card; then follow bob (double-clicked: one edge).
  await page.click("[data-soc-view=following]");
  assert.strictEqual(await page.textContent("#soc-feed-stream .soc-empty-card strong"), "No posts from followed creators yet");
  await page.click("[data-soc-view=feed]");
  const bobFollow = postCard(page, "Post Apex Legends").locator("[data-soc-follow]");
  const releaseFollow = await dblclickHolding(page, bobFollow, "/rest/v1/user_follows");
  await page.waitForFunction(() => document.getElementById("soc-count-following").textContent === "1");
  await releaseFollow();
  assert.strictEqual(count("SELECT count(*) FROM public.user_follows"), 1);
  assert.strictEqual((await requestLog()).filter((e) => e.method === "POST" && e.path === "/rest/v1/user_follows").length, 1);
  await page.click("[data-soc-view=following]");
  assert.deepStrictEqual(await feedTitles(page), ["Post Apex Legends", "Post cs2", "Post Counter-Strike 2"]);
  assert.deepStrictEqual(await page.$$eval("#soc-feed-stream [data-soc-follow]", (n) => n.map((x) => x.textContent)), ["Following ✓", "Following ✓", "Following ✓"]);
  assert.deepStrictEqual(await page.$$eval("#rw-friends-list .soc-rw-name", (n) => n.map((x) => x.textContent)), ["bob", "cy"]);
  assert.deepStrictEqual(await page.$$eval("#rw-friends-list [data-soc-follow]", (n) => n.map((x) => x.textContent)), ["✓", "+ Follow"]);
  await page.click("[data-soc-view=feed]");

  // Comments: the last two in time order, all five after the toggle, a new one by Enter.
  const talkCard = postCard(page, "Post Apex Legends");
  const bodies = () => talkCard.locator(".soc-comment-body").allTextContents();
  assert.deepStrictEqual(await bodies(), ["fourth", "fifth"]);
  await talkCard.locator("[data-soc-toggle-comments]").click();
  assert.deepStrictEqual(await bodies(), ["first", "second", "third", "fourth", "fifth"]);
  assert.strictEqual(await page.evaluate(() => document.activeElement.dataset.socCommentIn), talk);
  await talkCard.locator("[data-soc-toggle-comments]").click();
  assert.deepStrictEqual(await bodies(), ["fourth", "fifth"]);
  await talkCard.locator("[data-soc-comment-in]").focus();
  await page.keyboard.type("  gg wp  ");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll("#soc-feed-stream .soc-comment").length === 6);
  assert.deepStrictEqual(await bodies(), ["first", "second", "third", "fourth", "fifth", "gg wp"]);
  assert.strictEqual(await talkCard.locator("[data-soc-toggle-comments]").textContent(), "💬 6 Comments");
  assert.strictEqual(await talkCard.locator("[data-soc-comment-in]").inputValue(), "");

  // A double-clicked like makes one row; the next click takes it back.
  const like = talkCard.locator("[data-soc-like]");
  const releaseLike = await dblclickHolding(page, like, "/rest/v1/post_likes");
  await page.waitForFunction((id) => {
    const b = Array.from(document.querySelectorAll("[data-soc-like]")).find((x) => x.dataset.socLike === id);
    return b && b.textContent === "♥ 1" && !b.disabled;
  }, talk);
  await releaseLike();
  assert.strictEqual(count("SELECT count(*) FROM public.post_likes"), 1);
  assert.strictEqual((await requestLog()).filter((e) => e.method === "POST" && e.path === "/rest/v1/post_likes").length, 1);
  await like.click();
  await page.waitForFunction((id) => Array.from(document.querySelectorAll("[data-soc-like]")).some((x) => x.dataset.socLike === id && x.textContent === "♡ 0"),
    talk);
  assert.strictEqual(count("SELECT count(*) FROM public.post_likes"), 0);

  // A delete that matches no row is an error, not a success.
  const doomed = seedPost(me, { title: "Mine to delete", created_at: "2026-12-09T10:00:00Z" });
  await page.click("#btn-soc-refresh");
  await postCard(page, "Mine to delete").waitFor();
  sql(`DELETE FROM public.social_posts WHERE id = ${lit(doomed)}`);
  await postCard(page, "Mine to delete").locator("[data-soc-del-post]").click();
  await waitToast(page, "The post was not deleted: it is gone already or not yours.", true);

  // Share of a post without video: the site's address with the post id.
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await talkCard.locator("[data-soc-share]").click();
  await waitToast(page, "Copied Orvex Social share link to clipboard!");
  assert.strictEqual(await page.evaluate(() => navigator.clipboard.readText()), "https://orvex.gg/#social-" + talk);
  await session.screenshot(page, "social-feed");
  dropExpectedErrors(session);
  session.check(assert);
});

test("a deleted post takes its likes, comments and clip", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const me = await seedUser("del@example.test", "deleter");
  const other = await seedUser("other@example.test", "other");
  const { session, page } = await start(t);
  fillClips(session);
  await loadLibrary(page, 2);
  await signIn(page, me.email);
  await page.evaluate(() => openSocialComposer(state.clips[0]));
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Published clip to Orvex Social!");
  const [postId, videoUrl] = sql(`SELECT id, video_url FROM public.social_posts`)[0];
  seedLike(postId, other);
  seedComment(postId, other, "nice", "2026-12-01T00:00:00Z");
  assert.strictEqual((await fetch(videoUrl)).status, 200);

  // A post of mine naming another user's object: the post goes, the object stays.
  const foreignName = other.id + "/1700000000000_clip.mp4";
  const up = await fetch(URL_BASE + "/storage/v1/object/orvex-media/" + foreignName, { method: "POST", body: fs.readFileSync(CLIPS.mp4),
    headers: { apikey: KEY, Authorization: "Bearer " + other.token, "Content-Type": "video/mp4", "x-upsert": "true" } });
  assert.strictEqual(up.status, 200);
  seedPost(me, { title: "Borrowed clip", video_url: PUBLIC + foreignName, created_at: "2026-12-01T00:00:00Z" });
  await page.click("#btn-soc-refresh");
  await postCard(page, "Borrowed clip").waitFor();
  await postCard(page, "Borrowed clip").locator("[data-soc-del-post]").click();
  await waitToast(page, "Deleted post from Orvex Social");
  assert.strictEqual((await fetch(PUBLIC + foreignName)).status, 200);
  assert.ok((await requestLog()).every((e) => e.method !== "DELETE" || !e.path.startsWith("/storage/")));

  await page.waitForFunction(() => document.querySelector("[data-soc-like]") && document.querySelector("[data-soc-like]").textContent === "♡ 1");
  await postCard(page, "Ace Round Clutch").locator("[data-soc-del-post]").click();
  await waitToast(page, "Deleted post from Orvex Social");
  assert.deepStrictEqual(["social_posts", "post_likes", "post_comments"].map((tb) => count(`SELECT count(*) FROM public.${tb}`)), [0, 0, 0]);
  assert.deepStrictEqual(sql("SELECT name FROM storage.objects"), [[foreignName]]);
  assert.strictEqual((await fetch(videoUrl)).status, 404);
  assert.strictEqual(await page.textContent("#soc-feed-stream .soc-empty-card strong"), "No clips in this game channel yet");
  dropExpectedErrors(session);
  session.check(assert);
});

test("the right rail: streak at a fixed clock and time zone, quest, session card", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const me = await seedUser("rail@example.test", "railer");
  const { session, page } = await start(t);
  const cdp = await page.context().newCDPSession(page);
  const streak = () => page.evaluate(() => ({
    title: document.getElementById("streak-days-title").textContent,
    days: Array.from(document.querySelectorAll("#streak-week-row .soc-streak-day"), (d) =>
      d.querySelector(".soc-streak-name").textContent + (d.classList.contains("today") ? "*" : "") + (d.classList.contains("done") ? "✓" : "")),
    stored: JSON.parse(localStorage.getItem("orvex_streak_dates_v1")),
  }));
  const days = (marks) => ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"].map((d, i) => d + (marks[i] || ""));
  const ten = Array.from({ length: 10 }, (_, i) => "2026-12-" + String(i + 3).padStart(2, "0")); // ends 2026-12-12
  const fourteen = Array.from({ length: 14 }, (_, i) => "2026-12-" + String(i + 3).padStart(2, "0")); // ends 2026-12-16
  // zone, clock, stored dates, then the title, the row and the stored list.
  const cases = [
    ["America/New_York", "2026-12-16T15:00:00Z", ["2026-12-14", "2026-12-15"], "3 day streak", days(["✓", "✓", "*✓"]),
      ["2026-12-14", "2026-12-15", "2026-12-16"]],
    ["America/New_York", "2026-12-16T15:00:00Z", ten, "7 day streak", days(["✓", "✓", "*✓"]), ten.concat("2026-12-16")],
    ["America/New_York", "2026-12-16T15:00:00Z", fourteen, "7 day streak", days(["✓", "✓", "*✓"]), fourteen],
    ["Pacific/Kiritimati", "2026-12-16T12:00:00Z", "not json", "1 day streak", days(["", "", "", "*✓"]), ["2026-12-16"]],
    ["UTC", "2026-12-20T12:00:00Z", { a: 1 }, "1 day streak", days(["", "", "", "", "", "", "*✓"]), ["2026-12-20"]],
  ];
  for (const [zone, clock, dates, title, row, stored] of cases) {
    await cdp.send("Emulation.setTimezoneOverride", { timezoneId: zone });
    await page.clock.setFixedTime(new Date(clock));
    await page.evaluate((v) => {
      localStorage.setItem("orvex_streak_dates_v1", typeof v === "string" ? v : JSON.stringify(v));
      window.__streakWrites = 0;
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, val) {
        if (k === "orvex_streak_dates_v1") window.__streakWrites++;
        return set.call(this, k, val);
      };
      renderRightRailWidgets();
      Storage.prototype.setItem = set;
    }, dates);
    assert.deepStrictEqual(await streak(), { title, days: row, stored }, zone + " " + clock);
    assert.strictEqual(await page.evaluate(() => window.__streakWrites), dates === fourteen ? 0 : 1, "writes for " + JSON.stringify(dates));
  }

  // Session card: the first clip chord while idle, the armed text, then the newest clip.
  const card = () => page.evaluate(() => ["soc-sess-title", "soc-sess-sub", "btn-soc-sess-action"].map((id) => document.getElementById(id).textContent));
  await page.evaluate(() => { state.clips = []; renderRightRailWidgets(); });
  assert.deepStrictEqual(await card(), ["Ready to clip your next session", "Press ALT + F10 in-game to save an instant zero-copy NVENC replay", "Open Recorder"]);
  await page.evaluate(() => {
    state.hotkeys.clip_bindings[0].chord = { ctrl: true, alt: false, shift: true, code: "KeyK" };
    renderRightRailWidgets();
  });
  assert.strictEqual((await card())[1], "Press CTRL + SHIFT + K in-game to save an instant zero-copy NVENC replay");
  fillClips(session);
  await loadLibrary(page, 2);
  await page.evaluate(() => renderRightRailWidgets());
  assert.deepStrictEqual(await card(), ["Latest clip ready: Ace_Round_Clutch.MP4",
    "2 saved clips in your Library — share to Orvex Social in one click", "Share Clip →"]);

  // Quest: signed in without a post, then with one.
  await signIn(page, me.email);
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("btn-rw-quest-cta").textContent,
    document.getElementById("q-task-signin").className]), ["Post a Clip to Finish →", "soc-quest-task done"]);
  await page.click("#btn-rw-quest-cta");
  assert.strictEqual(await page.isVisible("#soc-composer-card"), true);
  await page.fill("#soc-comp-title", "Quest post");
  await page.click("#btn-soc-publish-now");
  await waitToast(page, "Published clip to Orvex Social!");
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("btn-rw-quest-cta").textContent,
    document.getElementById("q-task-post").textContent]), ["✓ Founder Badge Unlocked", "✓Post a clip to the community feed"]);
  await page.click("#btn-soc-sess-action");
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-comp-clip-sel").selectedOptions[0].textContent.split(" (")[0],
    document.getElementById("soc-comp-title").value]), ["Ace_Round_Clutch.MP4", "Ace Round Clutch"]);
  await session.screenshot(page, "social-rail");
  session.check(assert);
});

test("a redraw keeps the cards whose rows are unchanged and redraws the others", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const ago = (mins) => new Date(Date.now() - mins * 60000).toISOString();
  const me = await seedUser("keep@example.test", "keeper", {}, "2026-01-01T00:00:00Z");
  const bob = await seedUser("bob@example.test", "bob", {}, "2026-01-02T00:00:00Z");
  const cy = await seedUser("cy@example.test", "cy", {}, "2026-01-03T00:00:00Z");
  const bobPost = seedPost(bob, { title: "Bob's post", created_at: ago(5) });
  const cyPost = seedPost(cy, { title: "Cy's post", created_at: ago(6), video_url: PUBLIC + "cy/a.mp4" });
  const { session, page } = await start(t);
  await signIn(page, me.email);
  await page.waitForFunction(() => document.querySelectorAll("#soc-feed-stream .soc-post").length === 2);

  // Every card drawn is marked; a step answers which cards are still the marked ones.
  const mark = () => page.evaluate(() => document.querySelectorAll("#tab-social .soc-post, #tab-social .soc-creator-card, #tab-social video")
    .forEach((n) => { n.__drawn = true; }));
  const cyVideo = () => page.evaluate(() => Array.from(document.querySelectorAll("#soc-feed-stream .soc-post video"), (v) => !!v.__drawn));
  const kept = () => page.evaluate(() => ({
    posts: Array.from(document.querySelectorAll("#soc-feed-stream .soc-post"), (n) => [n.querySelector(".soc-post-title").textContent, !!n.__drawn]),
    creators: Array.from(document.querySelectorAll("#soc-creators-grid .soc-creator-card"), (n) =>
      [n.querySelector(".soc-creator-name").textContent, !!n.__drawn, n.querySelector(".soc-creator-counts").textContent]),
  }));
  const typed = () => page.evaluate((id) => [document.activeElement.dataset.socCommentIn === id, document.activeElement.value], bobPost);

  // A comment half typed under bob's post survives every redraw, focus included.
  await mark();
  await postCard(page, "Bob's post").locator("[data-soc-comment-in]").focus();
  await page.keyboard.type("half a thought");
  await page.evaluate(() => refreshOrvexSocial());
  assert.deepStrictEqual(await kept(), {
    posts: [["Bob's post", true], ["Cy's post", true]],
    creators: [["keeper", true, "0 Clips0 Followers"], ["bob", true, "1 Clips0 Followers"], ["cy", true, "1 Clips0 Followers"]],
  }, "a refresh with nothing new");
  assert.deepStrictEqual(await typed(), [true, "half a thought"]);

  // A like on cy's post and a follow of bob by cy, made elsewhere: those two cards only.
  seedLike(cyPost, bob);
  seedFollow(cy, bob);
  await page.evaluate(() => refreshOrvexSocial());
  assert.deepStrictEqual(await kept(), {
    posts: [["Bob's post", true], ["Cy's post", false]],
    creators: [["keeper", true, "0 Clips0 Followers"], ["bob", false, "1 Clips1 Followers"], ["cy", true, "1 Clips0 Followers"]],
  }, "a like and a follow");
  assert.strictEqual(await postCard(page, "Cy's post").locator("[data-soc-like]").textContent(), "♡ 1");
  assert.deepStrictEqual(await typed(), [true, "half a thought"]);
  // The redrawn card took over its video element: the clip is not loaded again.
  assert.deepStrictEqual(await cyVideo(), [true], "cy's video after the like");

  // Three hours on, nothing else new: every post's time is redrawn.
  await mark();
  await page.clock.setFixedTime(new Date(Date.now() + 3 * 3600000));
  await page.evaluate(() => renderSocialFeed());
  assert.deepStrictEqual((await kept()).posts, [["Bob's post", false], ["Cy's post", false]]);
  assert.deepStrictEqual(await page.$$eval("#soc-feed-stream .soc-post-time", (n) => n.map((x) => x.textContent)), ["• 3h ago", "• 3h ago"]);
  assert.strictEqual(await postCard(page, "Bob's post").locator("[data-soc-comment-in]").inputValue(), "half a thought");
  session.check(assert);
});
