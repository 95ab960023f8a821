// The social account's profile editor against the real program and the running
// orvex-hosted of the test cluster (tests/hosted's fixture), in headless Chromium: the
// fill from the saved profile, the refusals of a save, the saved connections, the chips
// (on the live card and the creator cards) and their links through the program's shell or
// the page's own window, the banner's upload and clearing, typed text and uploads kept
// over redraws until saved, a save that changed no row, and hosted texts holding markup.
// Rows another client wrote are seeded in SQL.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");
const { HOSTED, URL_BASE, PASSWORD, control, requestLog, seedUser, sql, profileRow, recordToasts, toasts, waitToast,
  dropExpectedErrors, typeInto, pressOn } = require("./social_support.js");

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const DEFAULT_GRADIENT = "linear-gradient(135deg, rgb(139, 92, 246) 0%, rgb(49, 46, 129) 58%, rgb(14, 165, 233) 100%)";
const STEAM = "https://steamcommunity.com/profiles/76561198000000001";

async function start(t) {
  const session = await startSession({ env: { SUPABASE_URL: URL_BASE } });
  t.after(() => session.close());
  const page = await session.open("main");
  await recordToasts(page);
  return { session, page };
}

// Signs in on the account card and, once the sign-in has ended, shows the profile editor.
async function signIn(page, email) {
  await pressOn(page, "top-account-btn");
  await typeInto(page, "soc-in-email", email);
  await typeInto(page, "soc-in-password", PASSWORD);
  await page.keyboard.press("Enter");
  // The sign-in ends by showing the feed (after the feed's reload): the account view is
  // opened once it has, or the sign-in would close it again.
  await page.waitForFunction(() => socialState.profile !== null && socialState.subView === "feed");
  await page.click("[data-soc-view=account]");
  await page.waitForSelector("#soc-auth-user-view:not([hidden])");
}

const values = (page, ids) => page.evaluate((list) => list.map((id) => document.getElementById(id).value), ids);
const texts = (page, ids) => page.evaluate((list) => list.map((id) => document.getElementById(id).textContent), ids);

// The chips in a container: [tag, classes, link or null, text].
// Presses "Save Profile" and waits for this save's toast (earlier toasts dropped first).
async function save(page, text = "Saved Orvex profile & connections!") {
  await toasts(page);
  await page.click("#btn-soc-save-profile");
  await waitToast(page, text);
}

const chipsIn = (page, selector) => page.evaluate((sel) => Array.from(document.querySelectorAll(sel + " .soc-conn-chip"))
  .map((c) => [c.tagName, c.className, c.getAttribute("data-soc-ext-url"), c.textContent]), selector);

const ALL_SEVEN = { discord: "nova#1", steam: STEAM, tiktok: "@my user", youtube: "@NovaClips", twitch: "nova_tv", x: "@nova", riot: "Nova#EUW" };
const ALL_CHIPS = [
  ["SPAN", "soc-conn-chip discord", null, "Discordnova#1"],
  ["BUTTON", "soc-conn-chip clickable steam", STEAM, "Steam" + STEAM + " ↗"],
  ["BUTTON", "soc-conn-chip clickable tiktok", "https://www.tiktok.com/@my%20user", "TikTok@my user ↗"],
  ["BUTTON", "soc-conn-chip clickable youtube", "https://www.youtube.com/@NovaClips", "YouTube@NovaClips ↗"],
  ["BUTTON", "soc-conn-chip clickable twitch", "https://www.twitch.tv/nova_tv", "Twitchnova_tv ↗"],
  ["BUTTON", "soc-conn-chip clickable x", "https://x.com/nova", "X@nova ↗"],
  ["SPAN", "soc-conn-chip riot", null, "RiotNova#EUW"],
];

test("the profile editor: fill, refusals, connections, chips, links, banner and what a redraw keeps", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  await seedUser("holder@example.test", "taken_name");
  const me = (await seedUser("nova@example.test", "nova_clips")).user;
  // Written by another client: a colour that is no colour, and a Discord handle outside
  // the connections.
  sql("UPDATE public.profiles SET banner_color = 'red;position:fixed', discord_handle = 'nova#1', bio = 'Saved bio' WHERE id = :'id'",
    { id: me.id });
  const { session, page } = await start(t);
  const { app } = session;
  await signIn(page, "nova@example.test");

  // The fill: the profile's values, the defaults, the Discord handle, the default colour.
  assert.deepStrictEqual(await values(page, ["soc-edit-dname", "soc-edit-uname", "soc-edit-game", "soc-edit-status", "soc-edit-bio",
    "soc-conn-discord", "soc-conn-steam"]), ["nova_clips", "nova_clips", "VALORANT", "Clipping on Orvex", "Saved bio", "nova#1", ""]);
  assert.deepStrictEqual(await texts(page, ["soc-prof-display", "soc-prof-handle-txt", "soc-prof-bio-txt", "soc-prof-provider-badge"]),
    ["nova_clips", "@nova_clips • VALORANT", "Saved bio", "Orvex Account"]);
  const banner = () => page.evaluate(() => {
    const el = document.getElementById("soc-prof-banner");
    return [el.style.backgroundImage, getComputedStyle(el).position];
  });
  assert.deepStrictEqual(await banner(), [DEFAULT_GRADIENT, "static"]);
  assert.deepStrictEqual(await page.evaluate(() => Array.from(document.querySelectorAll("#soc-banner-swatches .active"),
    (s) => s.dataset.color)), ["#8b5cf6"]);
  // The creator cards paint the default colour too.
  await page.click("[data-soc-view=creators]");
  assert.deepStrictEqual(await page.evaluate(() => Array.from(document.querySelectorAll("#soc-creators-grid .soc-creator-bar"),
    (b) => [b.style.backgroundImage, getComputedStyle(b).position])), [
    ["linear-gradient(90deg, rgb(139, 92, 246), rgb(56, 189, 248))", "static"],
    ["linear-gradient(90deg, rgb(139, 92, 246), rgb(56, 189, 248))", "static"]]);
  await page.click("[data-soc-view=account]");

  // Refusals: a two-letter name before anything is sent, a taken name by the project.
  const logFrom = (await requestLog()).length;
  await typeInto(page, "soc-edit-uname", "a-b");
  await save(page, "Username must be at least 3 characters");
  assert.ok(!(await requestLog()).slice(logFrom).some((r) => r.method === "PATCH"));
  await typeInto(page, "soc-edit-uname", "Taken_Name");
  await page.click("#btn-soc-save-profile");
  await waitToast(page, "The username @taken_name is already taken.");
  assert.deepStrictEqual((await toasts(page)).filter((e) => e[1]).map((e) => e[0]),
    ["Username must be at least 3 characters", "The username @taken_name is already taken."]);
  assert.strictEqual((await profileRow(me.id)).username, "nova_clips");

  // The connections, typed; the live card shows all seven chips.
  await typeInto(page, "soc-edit-uname", " Nova_Clips ");
  await page.click("[data-ptab=connections]");
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-ptab-profile").hidden,
    document.getElementById("soc-ptab-connections").hidden]), [true, false]);
  for (const [key, handle] of Object.entries(ALL_SEVEN)) await typeInto(page, "soc-conn-" + key, handle);
  assert.deepStrictEqual(await chipsIn(page, "#soc-prof-conns-preview"), ALL_CHIPS);
  await page.click("[data-soc-view=feed]");
  await page.click("[data-soc-view=account]");
  await page.click("[data-ptab=profile]");
  await session.screenshot(page, "social-profile-editor");
  await save(page);
  const saved = await profileRow(me.id);
  assert.deepStrictEqual([saved.username, saved.connections, saved.discord_handle, saved.banner_color, saved.bio],
    ["nova_clips", ALL_SEVEN, "nova#1", "#8b5cf6", "Saved bio"]);
  assert.deepStrictEqual(await values(page, ["soc-edit-uname"]), ["nova_clips"]); // the saved name, refilled

  // The chips' rule as a table.
  const chipTable = await page.evaluate(() => {
    const parse = (html) => Array.from(new DOMParser().parseFromString("<div>" + html + "</div>", "text/html").querySelectorAll(".soc-conn-chip"),
      (c) => [c.className, c.getAttribute("data-soc-ext-url"), c.textContent]);
    return [
      parse(renderDesktopConnChipsHtml({ steam: "nova", tiktok: "tik tok", twitch: "@a/b?c" })),
      parse(renderDesktopConnChipsHtml({ steam: "httpjunk", discord: "  ", x: " @trim " })),
      parse(renderDesktopConnChipsHtml({ discord: "d", steam: "s", tiktok: "t", youtube: "y", twitch: "w", x: "x", riot: "r" }, 4)).map((c) => c[0]),
      [renderDesktopConnChipsHtml(null), renderDesktopConnChipsHtml("steam"), renderDesktopConnChipsHtml(["x"])],
    ];
  });
  assert.deepStrictEqual(chipTable, [
    [["soc-conn-chip clickable steam", "https://steamcommunity.com/id/nova", "Steamnova ↗"],
      ["soc-conn-chip clickable tiktok", "https://www.tiktok.com/@tik%20tok", "TikToktik tok ↗"],
      ["soc-conn-chip clickable twitch", "https://www.twitch.tv/a%2Fb%3Fc", "Twitch@a/b?c ↗"]],
    [["soc-conn-chip steam", null, "Steamhttpjunk"], ["soc-conn-chip clickable x", "https://x.com/trim", "X@trim ↗"]],
    ["soc-conn-chip discord", "soc-conn-chip clickable steam", "soc-conn-chip clickable tiktok", "soc-conn-chip clickable youtube"],
    ["", "", ""],
  ]);

  // A creator card shows the first four chips (the directory is the feed's).
  await page.click("[data-soc-view=creators]");
  assert.deepStrictEqual((await chipsIn(page, "#soc-creators-grid")).map((c) => c[1]),
    ["soc-conn-chip discord", "soc-conn-chip clickable steam", "soc-conn-chip clickable tiktok", "soc-conn-chip clickable youtube"]);

  // The Steam chip opens in the default browser (the shell's list); with the shell failing,
  // in a window of the page that has no way back to it.
  await page.click("[data-soc-view=account]");
  await page.click("#soc-prof-conns-preview .soc-conn-chip.steam");
  await waitFor(async () => (await app.control({ op: "observe" })).urls.includes(STEAM), 15000, "the shell to open the Steam address");
  await session.context.route("https://steamcommunity.com/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>steam</p>" }));
  assert.strictEqual((await app.control({ op: "fail_shell_open" })).ok, true);
  const [popup] = await Promise.all([session.context.waitForEvent("page"), page.click("#soc-prof-conns-preview .soc-conn-chip.steam")]);
  await popup.waitForLoadState();
  assert.deepStrictEqual([popup.url(), await popup.evaluate(() => window.opener)], [STEAM, null]);
  await popup.close();
  assert.strictEqual((await app.control({ op: "observe" })).urls.filter((u) => u === STEAM).length, 1);
  // Only web addresses leave the page.
  assert.deepStrictEqual(await page.evaluate(async () => [await openExternalLink("javascript:alert(1)"),
    await openExternalLink("file:///etc/passwd"), await openExternalLink("steam://run/1")]), [false, false, false]);

  // A banner uploaded, cleared and saved: the empty address, and the colour's gradient.
  await page.setInputFiles("#soc-banner-file", { name: "wide.png", mimeType: "image/png", buffer: PNG });
  await waitToast(page, "Banner uploaded — click Save Profile to publish!");
  const bannerUrl = await page.evaluate(() => state.socialProfile.deskDraftBannerUrl);
  assert.match(bannerUrl, new RegExp("^" + URL_BASE + "/storage/v1/object/public/orvex-media/" + me.id + "/banner_\\d+\\.png$"));
  assert.deepStrictEqual([(await banner())[0], await page.isVisible("#btn-soc-banner-clear")], ['url("' + bannerUrl + '")', true]);
  await page.click("[data-color='#ff4655']");
  await page.click("#btn-soc-banner-clear");
  assert.strictEqual(await page.isVisible("#btn-soc-banner-clear"), false);
  await save(page);
  assert.deepStrictEqual([(await profileRow(me.id)).banner_url, (await profileRow(me.id)).banner_color], ["", "#ff4655"]);
  assert.match((await banner())[0], /^linear-gradient\(135deg, rgb\(255, 70, 85\) 0%/);
  // A banner address holding a double quote is drawn without it.
  assert.strictEqual(await page.evaluate(() => {
    const el = document.createElement("div");
    applyDesktopBannerPreview(el, ' https://img.example.test/a"b.png ', "#000000");
    return el.style.backgroundImage;
  }), 'url("https://img.example.test/ab.png")');

  // Typed text and an uploaded picture stay over redraws until they are saved.
  await typeInto(page, "soc-edit-bio", "Typed, not saved yet");
  await page.setInputFiles("#soc-pfp-file", { name: "face.png", mimeType: "image/png", buffer: PNG });
  await waitToast(page, "Profile picture uploaded — click Save Profile to publish!");
  const picture = await page.evaluate(() => socialState.deskDraftAvatarUrl);
  assert.match(picture, new RegExp("/orvex-media/" + me.id + "/avatar_\\d+\\.png$"));
  await page.click("[data-soc-view=feed]");
  await page.click("#btn-soc-refresh");
  await waitToast(page, "Refreshed Orvex Social feed");
  await page.click("[data-soc-view=account]");
  assert.deepStrictEqual(await values(page, ["soc-edit-bio", "soc-edit-game"]), ["Typed, not saved yet", "VALORANT"]);
  assert.deepStrictEqual(await page.evaluate(() => [document.querySelector("#soc-prof-avatar-box img").getAttribute("src"),
    document.getElementById("soc-prof-bio-txt").textContent]), [picture, "Typed, not saved yet"]);
  await save(page);
  assert.deepStrictEqual([(await profileRow(me.id)).bio, (await profileRow(me.id)).avatar_url], ["Typed, not saved yet", picture]);

  // Signing out drops what was not saved.
  await typeInto(page, "soc-edit-bio", "Left behind");
  await pressOn(page, "btn-soc-logout");
  await waitToast(page, "Signed out of Orvex Social");
  await signIn(page, "nova@example.test");
  assert.deepStrictEqual(await values(page, ["soc-edit-bio"]), ["Typed, not saved yet"]);

  // A save that changes no row (the profile was removed meanwhile) is an error.
  sql("DELETE FROM public.profiles WHERE id = :'id'", { id: me.id });
  await toasts(page);
  await page.click("#btn-soc-save-profile");
  await page.waitForFunction(() => window.__toasts.some((e) => e[1]));
  const failed = await toasts(page);
  assert.deepStrictEqual(failed, [["Your profile was not saved: Orvex Social found no profile of yours to change. Sign in again and retry.", true]]);
  dropExpectedErrors(session);
  session.check(assert);
});

test("hosted profile texts holding markup show as text in the editor and on the creator cards", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const probe = (tag) => `<img src=x onerror="window.__owned='${tag}'">'"${tag}`;
  const me = (await seedUser("probe@example.test", "probe_me")).user;
  const other = (await seedUser("other@example.test", "probe_other")).user;
  const conns = {};
  for (const key of ["discord", "steam", "tiktok", "youtube", "twitch", "x", "riot"]) conns[key] = probe(key);
  conns.steam = `https://x.test/"><img src=x onerror="window.__owned='href'">`;
  for (const user of [me, other]) {
    sql(`UPDATE public.profiles SET display_name = :'p1', favorite_game = :'p2', status_text = :'p3', bio = :'p4',
      discord_handle = :'p5', auth_provider = :'p6', banner_color = :'p7', banner_url = :'p8', avatar_url = :'p9',
      connections = :'conns'::jsonb, username = :'uname' WHERE id = :'id'`, {
      p1: probe("name"), p2: probe("game"), p3: probe("status"), p4: probe("bio"), p5: probe("dh"), p6: probe("prov"),
      p7: `#8b5cf6;background:url(x)"'<b>`, p8: `javascript:window.__owned='banner'//"'<b>`, p9: `x" onerror="window.__owned='av'`,
      conns: JSON.stringify(conns), uname: probe(user === me ? "me" : "them").replace(/ /g, "_"), id: user.id });
  }
  const { session, page } = await start(t);
  await signIn(page, "probe@example.test");

  assert.deepStrictEqual(await values(page, ["soc-edit-dname", "soc-edit-game", "soc-edit-status", "soc-edit-bio",
    "soc-conn-discord", "soc-conn-steam", "soc-conn-riot"]),
  [probe("name"), probe("game"), probe("status"), probe("bio"), conns.discord, conns.steam, conns.riot]);
  assert.deepStrictEqual(await texts(page, ["soc-prof-display", "soc-prof-bio-txt"]), [probe("name"), probe("bio")]);
  const chips = await chipsIn(page, "#soc-prof-conns-preview");
  assert.deepStrictEqual(chips.map((c) => c[3]), ["Discord" + conns.discord, "Steam" + conns.steam + " ↗", "TikTok" + conns.tiktok + " ↗",
    "YouTube" + conns.youtube + " ↗", "Twitch" + conns.twitch + " ↗", "X" + conns.x + " ↗", "Riot" + conns.riot]);
  assert.strictEqual(chips[2][2], "https://www.tiktok.com/@" + encodeURIComponent(conns.tiktok));
  assert.strictEqual(chips[1][2], new URL(conns.steam).href);
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-prof-banner").style.backgroundImage,
    document.querySelectorAll("#soc-auth-user-view img").length]), [DEFAULT_GRADIENT, 0], "an avatar address that is not http(s) shows no picture");

  await page.click("[data-soc-view=creators]");
  const cards = await page.evaluate(() => document.getElementById("soc-creators-grid").textContent);
  for (const text of [probe("name"), probe("bio"), conns.discord, conns.youtube]) assert.ok(cards.includes(text), text);
  assert.strictEqual(await page.evaluate(() => document.querySelectorAll("#soc-creators-grid img:not([src^='http'])").length), 0);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.strictEqual(await page.evaluate(() => window.__owned), undefined);
  dropExpectedErrors(session);
  session.errors = session.errors.filter((e) => !e.includes("onerror"));
  session.check(assert);
});
