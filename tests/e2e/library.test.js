// The Clips tab against the real back end: clips made by ffmpeg (checked with ffprobe) in
// the clips folder, the counts, filters and search, favourites and share links across a
// restart (uploads through the real curl to a file host of the test's own), the delete
// confirmation, the player, the test clip on the virtual desktop, posters and keyboard use.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor, sleep } = require("./fixture.js");
const { startFileHost } = require("./file_host.js");
const { watchToasts } = require("./page_checks.js");

const NOW = Date.now();
const MARKUP = "<img src=x onerror=\"window.__pwned=1\"> it's \"quoted\"";

// name, ffmpeg input and output options, age in seconds (the order newest first).
const CLIPS = [
  { name: "Clip_30s_" + NOW + ".mp4", size: "1280x720", rate: 30, secs: 2, age: 5 },
  { name: "Recording_" + NOW + ".mp4", size: "1920x1080", rate: 60, secs: 2, age: 2 * 3600 },
  { name: "Edited_" + NOW + ".mp4", size: "2560x1440", rate: 60, secs: 1, age: 3 * 86400 },
  { name: "Session " + NOW + ".webm", size: "640x360", rate: 30, secs: 2, age: 4 * 86400 },
  { name: MARKUP + ".mp4", size: "640x360", rate: 30, secs: 1, age: 5 * 86400 },
  { name: "Blink_" + NOW + ".mp4", size: "640x360", rate: 30, secs: 0.1, age: 6 * 86400 },
];
const base = (c) => c.name.replace(/\.(mp4|webm)$/, "");

// Every fixture once per run, as ffmpeg writes it; ffprobe confirms what was made.
const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-clips-"));
  for (const c of CLIPS) {
    const out = path.join(dir, c.name);
    const codec = c.name.endsWith(".webm") ? ["-c:v", "libvpx", "-b:v", "1M"] : ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"];
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + c.size + ":rate=" + c.rate,
      "-t", String(c.secs), ...codec, "-an", "-y", out]);
    const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries",
      "stream=width,height,r_frame_rate", "-of", "json", out]).toString()).streams[0];
    assert.strictEqual(probe.width + "x" + probe.height, c.size, c.name);
    assert.strictEqual(probe.r_frame_rate, c.rate + "/1", c.name);
  }
  return dir;
})();

function fillClipsFolder(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const now = Date.now();
  for (const c of CLIPS) {
    const to = path.join(folder, c.name);
    fs.copyFileSync(path.join(made, c.name), to);
    execFileSync("touch", ["-d", "@" + Math.floor(now / 1000 - c.age), to]);
  }
  fs.writeFileSync(path.join(folder, "notes.txt"), "not a clip");
}

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
const titles = (page) => page.$$eval("#clip-grid .clip-title", (n) => n.map((x) => x.textContent));
const card = (page, clip) => page.locator(".clip-card").filter({ has: page.locator(".clip-title", { hasText: base(clip) }) });
const countOf = (app, command, from) => app.invocations().then((log) => log.slice(from).filter((e) => e.command === command).length);
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

async function openLibrary(session) {
  const page = await session.open();
  await page.click(".rail-btn[data-tab=library]");
  await waitFor(async () => (await page.$$("#clip-grid .clip-card")).length > 0, 15000, "the cards");
  return page;
}

test("the clip library as a user uses it", async (t) => {
  const host = await startFileHost();
  t.after(() => host.server.close());
  const session = await startSession({
    env: { ORVEX_SHARE_HOST_A: host.url, ORVEX_SHARE_HOST_B: host.url, ORVEX_SHARE_HOST_C: host.url },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  t.after(() => session.close());
  const { app } = session;
  fillClipsFolder(clipsFolder(session));
  let page = await openLibrary(session);
  const [clip30, recording, edited, webm, markup, blink] = CLIPS;

  await t.test("counts, storage line, tags newest first and durations", async () => {
    await waitFor(async () => (await titles(page)).length === CLIPS.length, 10000, "every clip");
    assert.deepStrictEqual(await titles(page), CLIPS.map(base));
    const counts = await page.$$eval(".lib-count", (n) => n.map((x) => x.textContent));
    assert.deepStrictEqual(counts, ["6", "0", "1", "1"]);
    const bytes = CLIPS.reduce((sum, c) => sum + fs.statSync(path.join(clipsFolder(session), c.name)).size, 0);
    assert.strictEqual(await page.textContent("#lib-storage-meta"), "6 clips • " + (bytes / 1048576).toFixed(1) + " MB");
    assert.deepStrictEqual(await page.$$eval(".clip-tag", (n) => n.map((x) => x.textContent)),
      ["720p30", "1080p60", "1440p60", "1080p60", "360p30", "360p30"]);
    // The webm is listed with the back end's defaults; its video tells the real duration.
    await waitFor(async () => (await page.$$eval(".clip-dur", (n) => n.map((x) => x.textContent))).join() ===
      "0:02,0:02,0:01,0:02,0:01,0:00", 15000, "the durations");
    assert.strictEqual(await card(page, clip30).locator(".clip-meta").textContent(), (fs.statSync(path.join(clipsFolder(session), clip30.name)).size / 1048576).toFixed(1) + " MB • Just now");
    await session.screenshot(page, "library-grid");
  });

  await t.test("filters and search", async () => {
    const pill = (res) => page.click("#lib-res-pills [data-res='" + res + "']");
    const side = (cat) => page.click("#tab-library .sub-nav-item[data-lib-filter=" + cat + "]");
    const search = (text) => page.fill("#lib-search", text);
    const cases = [
      ["1440p / 4K", () => pill("uhd"), [edited]],
      ["1080p", () => pill("1080"), [recording, webm]],
      ["60+ FPS", () => pill("60fps"), [recording, edited, webm]],
      ["all", () => pill("all"), CLIPS],
      ["60fps typed", () => search("60FPS"), [recording, edited, webm]],
      ["1080p typed", () => search(" 1080p "), [recording, webm]],
      ["name typed", () => search("blink"), [blink]],
      ["recordings", async () => { await search(""); await side("recordings"); }, [recording]],
      ["edited", () => side("edited"), [edited]],
      ["favorites with none", () => side("favs"), []],
    ];
    for (const [what, act, expected] of cases) {
      await act();
      assert.deepStrictEqual(await titles(page), expected.map(base), what);
      assert.strictEqual(await page.isVisible("#lib-empty"), expected.length === 0, what);
      if (what === "1440p / 4K") await session.screenshot(page, "library-filter");
    }
    assert.strictEqual(await page.textContent("#lib-empty h2"), "No clips yet");
    await session.screenshot(page, "library-empty");
    await side("all");
  });

  await t.test("a name holding markup shows literally and runs nothing", async () => {
    const title = card(page, markup).locator(".clip-title");
    assert.strictEqual(await title.textContent(), base(markup));
    assert.strictEqual(await title.getAttribute("title"), markup.name);
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test("two loads in a row list once; a failed listing keeps the grid and says why", async () => {
    await waitFor(async () => !(await app.invocations()).some((e) => e.command === "list_saved_clips" && e.outcome === "pending"));
    const from = (await app.invocations()).length;
    await page.evaluate(() => Promise.all([loadClips(), loadClips()]));
    assert.strictEqual(await countOf(app, "list_saved_clips", from), 1);
    const folder = clipsFolder(session);
    fs.renameSync(folder, folder + ".away");
    fs.writeFileSync(folder, "a file where the folder was");
    try {
      await page.click("#lib-refresh-btn");
      await page.locator(".toast.err", { hasText: "Failed to read clip folder: " }).waitFor();
      assert.deepStrictEqual(await titles(page), CLIPS.map(base));
    } finally {
      fs.rmSync(folder);
      fs.renameSync(folder + ".away", folder);
    }
  });

  await t.test("upload copies the link; a cached link uploads nothing", async () => {
    const share = card(page, clip30).locator(".clip-share");
    assert.strictEqual(await share.textContent(), "Upload");
    await share.click();
    await page.locator(".toast", { hasText: "Link created & copied! Paste to send to friends" }).waitFor({ timeout: 30000 });
    assert.strictEqual(await clipboard(page), "https://files.example/1.mp4");
    assert.strictEqual(await share.textContent(), "Copy Link ✓");
    assert.ok(await share.evaluate((b) => b.classList.contains("shared")));
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await share.click();
    await page.locator(".toast", { hasText: "Share link copied to clipboard" }).waitFor();
    assert.strictEqual(await clipboard(page), "https://files.example/1.mp4");
    assert.strictEqual(host.uploads.length, 1);
  });

  await t.test("a slow upload: a redraw shows Uploading... and a second click does nothing", async () => {
    host.mode = "hold";
    await card(page, recording).locator(".clip-share").click();
    await waitFor(() => host.held.length === 1, 20000, "the held upload");
    await page.click("#lib-res-pills [data-res='1080']"); // a redraw
    const share = card(page, recording).locator(".clip-share");
    assert.strictEqual(await share.textContent(), "Uploading...");
    await share.click({ force: true });
    await sleep(300);
    assert.strictEqual(host.uploads.length, 2);
    host.release("ok");
    await waitFor(async () => (await share.textContent()) === "Copy Link ✓", 20000, "the link");
    assert.strictEqual(await share.isEnabled(), true);
    await page.click("#lib-res-pills [data-res='all']");
  });

  await t.test("a failing host gives the back end's text and restores the labels", async () => {
    host.mode = "fail";
    const share = card(page, edited).locator(".clip-share");
    await share.click();
    await page.locator(".toast.err", { hasText: "Upload failed — check your internet connection and try again" }).waitFor({ timeout: 30000 });
    await waitFor(async () => (await share.textContent()) === "Upload" && (await share.isEnabled()), 5000, "Upload again");
    await card(page, edited).locator(".clip-thumb").click();
    await page.click("#modal-upload-btn");
    await waitFor(async () => (await page.textContent("#modal-upload-btn")) === "Upload & Copy Link" &&
      (await page.isEnabled("#modal-upload-btn")), 30000, "the player's label back");
    await page.click("#modal-close");
  });

  await t.test("the player's upload button follows the clip it shows", async () => {
    host.mode = "hold";
    await card(page, edited).locator(".clip-thumb").click();
    await page.click("#modal-upload-btn");
    await waitFor(() => host.held.length === 1, 20000, "the held upload");
    assert.strictEqual(await page.textContent("#modal-upload-btn"), "Uploading...");
    await page.click("#modal-close");
    await card(page, clip30).locator(".clip-thumb").click();
    assert.strictEqual(await page.textContent("#modal-upload-btn"), "Copy Link ✓");
    assert.strictEqual(await page.isEnabled("#modal-upload-btn"), true);
    const failed = async () => (await app.invocations()).filter((e) => e.command === "upload_clip_for_sharing" &&
      e.outcome === "error").length;
    const before = await failed();
    host.release("fail");
    await waitFor(async () => (await failed()) === before + 1, 30000, "the failed upload");
    await page.waitForTimeout(200); // the page has taken the answer
    assert.strictEqual(await page.textContent("#modal-upload-btn"), "Copy Link ✓");
    assert.strictEqual(await page.isEnabled("#modal-upload-btn"), true);
    await page.click("#modal-close");
    host.mode = "ok";
  });

  await t.test("the player: meta, a ranged answer, Copy Path, the backdrop closes it", async () => {
    const ranged = [];
    page.on("response", (r) => r.url().includes("/asset/") && ranged.push(r.status()));
    await card(page, recording).locator(".clip-thumb").click();
    assert.strictEqual(await page.textContent("#modal-title"), recording.name);
    const size = fs.statSync(path.join(clipsFolder(session), recording.name)).size;
    assert.strictEqual(await page.textContent("#modal-meta"), "1920 × 1080 • 60 FPS • " + (size / 1048576).toFixed(1) + " MB");
    await waitFor(() => page.$eval("#modal-video", (v) => v.readyState >= 2), 15000, "the video playing");
    await waitFor(() => ranged.includes(206), 10000, "a 206 answer");
    await session.screenshot(page, "library-player");
    await page.click("#modal-copy-path-btn");
    await page.locator(".toast", { hasText: "Copied file path" }).waitFor();
    assert.strictEqual(await clipboard(page), path.join(clipsFolder(session), recording.name));
    await page.mouse.click(5, 300); // the backdrop
    assert.strictEqual(await page.isVisible("#player-modal"), false);
    assert.strictEqual(await page.$eval("#modal-video", (v) => v.getAttribute("src")), null);
    assert.strictEqual(await page.evaluate(() => state.modalClip), null);
  });

  await t.test("posters: drawn pixels, hover plays, a 0.1 s clip keeps its source", async () => {
    const posterVaries = (c) => card(page, c).locator("img.thumb-poster").evaluate((img) => {
      if (img.hidden || !img.naturalWidth) return false;
      const canvas = document.createElement("canvas");
      canvas.width = 64;
      canvas.height = 36;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0, 64, 36);
      const d = ctx.getImageData(0, 0, 64, 36).data;
      for (let i = 4; i < d.length; i += 4) if (Math.abs(d[i] - d[0]) > 24 || Math.abs(d[i + 1] - d[1]) > 24) return true;
      return false;
    });
    for (const c of [clip30, recording, edited]) await waitFor(() => posterVaries(c), 15000, "the poster of " + c.name);
    await waitFor(() => card(page, clip30).locator("video").count().then((n) => n === 0), 5000, "the decoder released");
    await card(page, clip30).locator(".clip-thumb").hover();
    await waitFor(() => card(page, clip30).locator("video").evaluate((v) => !v.paused && v.currentTime > 0), 10000, "hover playing");
    await page.mouse.move(2, 2);
    await waitFor(() => card(page, clip30).locator("video").count().then((n) => n === 0), 5000, "released again");
    const blinkState = await card(page, blink).evaluate((el) => ({
      src: !!(el.querySelector("video") && el.querySelector("video").getAttribute("src")),
      poster: !el.querySelector("img.thumb-poster").hidden || !!el.querySelector("canvas.thumb-poster"),
    }));
    assert.deepStrictEqual(blinkState, { src: true, poster: false });
  });

  await t.test("by keyboard: Tab reaches a card's buttons and Enter acts", async () => {
    await page.focus("#lib-refresh-btn");
    await page.keyboard.press("Tab"); // the first card's picture
    await page.keyboard.press("Tab"); // its favourite button
    assert.strictEqual(await page.evaluate(() => document.activeElement.title), "Favorite");
    await page.keyboard.press("Enter");
    assert.deepStrictEqual(await stored(page, "replay_favs_v2"), [path.join(clipsFolder(session), clip30.name)]);
    assert.strictEqual(await page.textContent("#lib-count-favs"), "1");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    assert.strictEqual(await page.textContent("#modal-title"), clip30.name);
    await page.keyboard.press("Escape");
    assert.strictEqual(await page.isVisible("#player-modal"), false);
  });

  await t.test("delete through the confirmation", async () => {
    await card(page, markup).locator("button", { hasText: "Delete" }).click();
    const size = fs.statSync(path.join(clipsFolder(session), markup.name)).size;
    assert.strictEqual(await page.textContent("#del-modal-desc"), "Are you sure you want to permanently delete \"" +
      markup.name + "\" (" + (size / 1048576).toFixed(1) + " MB)? This cannot be undone.");
    assert.strictEqual(await page.textContent("#del-modal-title"), "Delete clip?");
    await session.screenshot(page, "library-confirm");
    await page.click("#del-cancel-btn");
    assert.ok(fs.existsSync(path.join(clipsFolder(session), markup.name)));
    await card(page, markup).locator("button", { hasText: "Delete" }).click();
    await page.click("#del-confirm-btn");
    await page.locator(".toast", { hasText: "Clip deleted" }).waitFor();
    await waitFor(async () => !(await titles(page)).includes(base(markup)), 10000, "the card gone");
    assert.ok(!fs.existsSync(path.join(clipsFolder(session), markup.name)));
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
    // "Don't show this again"
    await card(page, webm).locator("button", { hasText: "Delete" }).click();
    await page.check("#del-dont-show-chk");
    await page.click("#del-confirm-btn");
    await waitFor(async () => !(await titles(page)).includes(base(webm)), 10000, "the webm gone");
    assert.strictEqual((await stored(page, "replay_prefs_v3")).skipDeleteClipConfirm, true);
  });

  await t.test("after a restart: favourite, link and the skipped confirmation stay", async () => {
    await session.restart();
    page = await openLibrary(session);
    assert.strictEqual(await page.textContent("#lib-count-favs"), "1");
    assert.strictEqual(await card(page, clip30).locator(".clip-share").textContent(), "Copy Link ✓");
    // Deleting the clip the player shows closes the player first, without asking.
    await card(page, blink).locator(".clip-thumb").click();
    await page.click("#modal-delete-btn");
    await page.locator(".toast", { hasText: "Clip deleted" }).waitFor();
    assert.strictEqual(await page.isVisible("#player-modal"), false);
    assert.strictEqual(await page.isVisible("#confirm-delete-modal"), false);
    assert.strictEqual(await page.$eval("#modal-video", (v) => v.getAttribute("src")), null);
    assert.ok(!fs.existsSync(path.join(clipsFolder(session), blink.name)));
  });

  await t.test("a file removed outside the page: the back end's text, favourite and link kept", async () => {
    const gone = path.join(clipsFolder(session), recording.name);
    await card(page, recording).locator(".clip-fav").click();
    await page.mouse.move(2, 2); // the hover's video lets the file go before it is removed
    await waitFor(() => card(page, recording).locator("video").count().then((n) => n === 0), 5000, "the video released");
    fs.rmSync(gone);
    await card(page, recording).locator("button", { hasText: "Delete" }).click();
    await page.locator(".toast.err", { hasText: "Failed to delete clip: " }).waitFor();
    assert.ok((await stored(page, "replay_favs_v2")).includes(gone));
    assert.ok((await stored(page, "replay_shared_links_v1"))[gone]);
  });

  await t.test("Capture 3s Test Clip arms the buffer, saves and lists the clip", async () => {
    await page.fill("#lib-search", "no such clip");
    const from = (await app.invocations()).length;
    // The save's two toasts come together and show for 3 s: noted as they are added, since a
    // look for the second after the first was seen came over 3 s late on a busy machine.
    await watchToasts(page);
    await page.click("#lib-test-clip");
    assert.strictEqual(await page.textContent("#lib-test-clip"), "Capturing 3s...");
    const saved = ["Saved clip to Library", "Test clip saved"];
    await waitFor(() => page.evaluate((texts) => texts.every((t) => window.__toastLog.includes(t)), saved),
      30000, "the save's toasts");
    assert.strictEqual(await countOf(app, "start_replay_buffer", from), 1);
    await waitFor(async () => (await page.textContent("#lib-test-clip")) === "Capture 3s Test Clip", 10000, "the button back");
    await page.fill("#lib-search", "Replay_");
    await waitFor(async () => (await titles(page)).length === 1, 10000, "the new card");
    const made = path.join(clipsFolder(session), (await titles(page))[0] + ".mp4");
    const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "json", made]).toString());
    assert.ok(Number(probe.format.duration) > 1, JSON.stringify(probe));
    // The engine runs now: a second test clip sends no start.
    await page.fill("#lib-search", "no such clip");
    const again = (await app.invocations()).length;
    await page.click("#lib-test-clip");
    await waitFor(async () => (await countOf(app, "save_instant_replay", again)) === 1, 20000, "the save");
    assert.strictEqual(await countOf(app, "start_replay_buffer", again), 0);
    await page.fill("#lib-search", "");
  });

  await t.test("no page error", () => session.check(assert));
});

test("the test clip on a desktop without a GPU", async (t) => {
  const session = await startSession({
    desktop: { monitors: [{ rect: { x: 0, y: 0, width: 1280, height: 720 }, primary: true }], adapters: [] },
  });
  t.after(() => session.close());
  const page = await session.open();
  await page.click(".rail-btn[data-tab=library]");
  await page.locator("#lib-empty").waitFor();
  const from = (await session.app.invocations()).length;
  await page.click("#lib-test-clip");
  const start = await waitFor(async () => (await session.app.invocations()).slice(from)
    .find((e) => e.command === "start_replay_buffer" && e.outcome !== "pending"), 15000, "the start's answer");
  assert.strictEqual(start.outcome, "error");
  await page.locator(".toast.err", { hasText: start.error }).waitFor();
  await waitFor(async () => (await page.textContent("#lib-test-clip")) === "Capture 3s Test Clip" &&
    (await page.isEnabled("#lib-test-clip")), 5000, "the button back");
  assert.strictEqual(await countOf(session.app, "save_instant_replay", from), 0);
  session.check(assert);
});
