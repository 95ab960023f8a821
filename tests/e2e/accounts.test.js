// The social tab's account against the real program and the running orvex-hosted of the
// test cluster (tests/hosted's fixture, named by ORVEX_HOSTED_STATE), in headless
// Chromium, as a new user would, by keyboard: the account indicators in their three
// states, e-mail sign-up (with and without confirmation), sign-in errors, onboarding with
// its picture, sign-out, the Google and Discord roads through the sign-in loopback, the
// session's restore at start and its renewal while the page runs, and hosted texts
// holding markup. The hosted program's test switches set confirmation, providers, token
// lifetime and failures; its request log shows what the page asked for.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor, freePort } = require("./fixture.js");
const { PASSWORD, HOSTED, URL_BASE, hosted, control, requestLog, seedUser, recordToasts, toasts, waitToast, waitToastLike,
  dropExpectedErrors, typeInto, pressOn } = require("./social_support.js");

const SESSION_KEY = "wluwu_xm_rhuzxrr_n9";
const GOOGLE_OFF = "Google OAuth needs a Google Client ID enabled in Supabase Auth Providers. Use Discord or Email/Password below in the meantime.";
const DISCORD_OFF = "Discord sign-in needs the Discord provider enabled in Supabase Auth Providers. Use Google or Email/Password below in the meantime.";
const EXPIRED = "Your Orvex Social session has expired. Sign in again.";

async function start(t, extraEnv = {}) {
  const session = await startSession({ env: Object.assign({ SUPABASE_URL: URL_BASE }, extraEnv) });
  t.after(() => session.close());
  const page = await session.open("main");
  await recordToasts(page);
  return { session, page };
}

async function indicators(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const avatar = el("top-acct-avatar");
    return {
      label: el("top-acct-label").textContent,
      signedIn: el("top-account-btn").classList.contains("signed-in"),
      avatar: avatar.hidden ? null : avatar.getAttribute("src"),
      railDot: !el("rail-social-dot").hidden,
      navPill: el("soc-nav-acct-pill").textContent,
      guestBanner: !el("soc-guest-banner").hidden,
      card: ["soc-auth-guest-view", "soc-onboard-view", "soc-auth-user-view"].filter((id) => !el(id).hidden),
    };
  });
}

// The sign-in card's or the onboarding card's message box: [text, progress style], or null.
const feedback = (page, id = "soc-auth-feedback") => page.evaluate((boxId) => {
  const box = document.getElementById(boxId);
  return box.hidden ? null : [box.textContent, box.classList.contains("ok")];
}, id);
const waitFeedback = (page, text, id = "soc-auth-feedback") => page.waitForFunction(([boxId, t]) => {
  const box = document.getElementById(boxId);
  return !box.hidden && box.textContent === t;
}, [id, text]);

// The sign-in card in the given mode, opened from the top bar's pill.
async function openCard(page, mode) {
  await pressOn(page, "top-account-btn");
  const current = await page.evaluate(() => socialState.authMode);
  if (current !== mode) await pressOn(page, "btn-soc-auth-switch");
}

async function emailForm(page, mode, email, extra = {}) {
  await openCard(page, mode);
  if (extra.dname !== undefined) await typeInto(page, "soc-in-dname", extra.dname);
  if (extra.uname !== undefined) await typeInto(page, "soc-in-uname", extra.uname);
  await typeInto(page, "soc-in-email", email);
  await typeInto(page, "soc-in-password", extra.password || PASSWORD);
  await page.keyboard.press("Enter");
}

const stored = (page) => page.evaluate((k) => localStorage.getItem(k), SESSION_KEY);

// Waits until the project refuses the access token as expired, as the page's next call will.
async function untilExpired(token) {
  await waitFor(async () => (await hosted("GET", "/rest/v1/profiles?select=id&limit=1", undefined,
    { Authorization: "Bearer " + token })).status === 401, 30000, "the access token to expire");
}

// A file of `bytes` under `name`, to choose by its path: the browser reads it from the disk,
// where a buffer handed to the page goes through the browser's protocol as text, many
// seconds for megabytes on a loaded machine.
const UPLOADS = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-uploads-"));
test.after(() => fs.rmSync(UPLOADS, { recursive: true, force: true }));
function fileOf(name, bytes) {
  const file = path.join(UPLOADS, name);
  fs.writeFileSync(file, bytes);
  return file;
}

const SIGNED_OUT = { label: "Sign In", signedIn: false, avatar: null, railDot: false, navPill: "Sign In", guestBanner: true,
  card: ["soc-auth-guest-view"] };

test("e-mail sign-up, onboarding and sign-out, with the account indicators in each state", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  await seedUser("holder@example.test", "taken_name");
  const { session, page } = await start(t);
  const { app } = session;

  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);
  await openCard(page, "login");
  await session.screenshot(page, "social-sign-in-card-login");
  await pressOn(page, "btn-soc-auth-switch");
  assert.deepStrictEqual(await page.evaluate(() => [socialState.authMode, document.getElementById("soc-auth-title").textContent,
    document.getElementById("btn-soc-email-submit").textContent, document.getElementById("soc-signup-fields").hidden]),
  ["signup", "Create your Orvex account", "Create Account", false]);
  await session.screenshot(page, "social-sign-in-card-signup");

  // Too short a password is refused before anything is sent.
  await emailForm(page, "signup", "nova@example.test", { password: "12345" });
  assert.deepStrictEqual(await feedback(page), ["Enter a valid email and a password of at least 6 characters.", false]);

  // Sign-up with confirmation off signs in at once. The typed handle is another user's:
  // the new profile gets it with a short number after it, and onboarding follows.
  const shownName = `<img src=x onerror="__owned=1">'N"`; // within the field's 40 characters
  await emailForm(page, "signup", " Nova@Example.test ", { dname: shownName, uname: "Taken_Name" });
  await waitToastLike(page, /^Welcome to Orvex Social, @taken_name\d{4}!$/);
  const made = await page.evaluate(() => socialState.profile);
  assert.match(made.username, /^taken_name\d{4}$/);
  assert.strictEqual(made.display_name, shownName);
  assert.strictEqual(made.onboarding_completed, false);
  assert.strictEqual(JSON.parse(await stored(page)).user.email, "nova@example.test");
  await pressOn(page, "top-account-btn");
  assert.deepStrictEqual(await indicators(page), { label: "@" + made.username, signedIn: true, avatar: null, railDot: true,
    navPill: "@" + made.username, guestBanner: false, card: ["soc-onboard-view"] });
  // Hosted text with markup and both quote kinds is text on the page.
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-onb-dname").value,
    document.querySelectorAll("#soc-onb-av img").length, window.__owned === undefined]), [shownName, 0, true]);

  // Onboarding: the name another row holds, then the picture at the limit and over it.
  await typeInto(page, "soc-onb-dname", "Nova Vance");
  await typeInto(page, "soc-onb-uname", "Taken_Name");
  await page.keyboard.press("Enter");
  await waitFeedback(page, "The username @taken_name is already taken — try another one.", "soc-onb-feedback");
  const over = fileOf("big.png", Buffer.alloc(8388609, 1));
  await page.setInputFiles("#soc-onb-av-file", over);
  await waitFeedback(page, "Image must be under 8 MB.", "soc-onb-feedback");
  // A real picture (a 1x1 PNG) padded to exactly 8 MiB: browsers ignore bytes after its end.
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
  const face = fileOf("face.PNG", Buffer.concat([png, Buffer.alloc(8388608 - png.length)]));
  await page.setInputFiles("#soc-onb-av-file", face);
  await waitToast(page, "Profile picture uploaded!");
  const picture = await page.evaluate(() => socialState.deskDraftAvatarUrl);
  assert.match(picture, new RegExp("^" + URL_BASE + "/storage/v1/object/public/orvex-media/" + made.id + "/avatar_\\d+\\.png$"));
  const stored8 = await fetch(picture);
  assert.deepStrictEqual([stored8.status, (await stored8.arrayBuffer()).byteLength], [200, 8388608]);
  // Redraws of the account pane keep the uploaded picture until it is saved.
  await page.click("[data-soc-view=feed]");
  await page.click("[data-soc-view=account]");
  assert.strictEqual(await page.getAttribute("#soc-onb-av img", "src"), picture);
  await session.screenshot(page, "social-onboarding");
  await typeInto(page, "soc-onb-uname", "Nova Clips");
  await page.keyboard.press("Enter");
  await waitToast(page, "Welcome, @novaclips! Customize your banner & connections below.");
  const row = (await hosted("GET", "/rest/v1/profiles?id=eq." + made.id + "&select=*")).json[0];
  assert.deepStrictEqual([row.username, row.display_name, row.avatar_url, row.onboarding_completed],
    ["novaclips", "Nova Vance", picture, true]);
  assert.deepStrictEqual(await indicators(page), { label: "@novaclips", signedIn: true, avatar: picture, railDot: true,
    navPill: "@novaclips", guestBanner: false, card: ["soc-auth-user-view"] });
  assert.deepStrictEqual(await page.evaluate(() => ["soc-prof-display", "soc-prof-handle-txt", "soc-prof-provider-badge"]
    .map((id) => document.getElementById(id).textContent)), ["Nova Vance", "@novaclips • VALORANT", "Orvex Account"]);
  await session.screenshot(page, "social-signed-in-banner");

  // Sign-out ends the session on the project's side too: its refresh token is refused.
  const tokens = JSON.parse(await stored(page));
  await toasts(page);
  await pressOn(page, "btn-soc-logout");
  await waitToast(page, "Signed out of Orvex Social");
  assert.strictEqual(await stored(page), null);
  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);
  const again = await hosted("POST", "/auth/v1/token?grant_type=refresh_token", { refresh_token: tokens.refresh_token });
  assert.strictEqual(again.status, 400);

  // Sign-in, then sign-out with the program out of reach: signed out here all the same.
  await emailForm(page, "login", "nova@example.test");
  await waitToast(page, "Signed in as @novaclips");
  await page.route(URL_BASE + "/**", (route) => route.abort("connectionrefused"));
  await toasts(page);
  await pressOn(page, "top-account-btn");
  await pressOn(page, "btn-soc-logout");
  await waitToast(page, "Signed out of Orvex Social");
  assert.strictEqual(await stored(page), null);
  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);
  await page.unroute(URL_BASE + "/**");
  dropExpectedErrors(session);
  session.check(assert);
  assert.ok(!(await app.invocations()).some((e) => e.command === "login_with_discord"));
});

test("sign-up with confirmation on, and the sign-in's errors", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  await control("config", { confirm_email: true });
  const { session, page } = await start(t);

  await emailForm(page, "signup", "wait@example.test", { dname: "", uname: "" });
  await waitFeedback(page, "Email not confirmed");
  assert.deepStrictEqual(await feedback(page), ["Email not confirmed", false]);
  assert.strictEqual(await stored(page), null);
  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);
  assert.strictEqual(await page.isDisabled("#btn-soc-email-submit"), false);

  assert.strictEqual((await control("confirm", { email: "wait@example.test" })).status, 200);
  await emailForm(page, "login", "wait@example.test", { password: "wrong-pass" });
  await waitFeedback(page, "Invalid login credentials");
  await control("inject", { method: "POST", path: "/auth/v1/token", status: 500,
    body: { message: "The database is resting" }, times: 1 });
  await pressOn(page, "btn-soc-email-submit");
  await waitFeedback(page, "The database is resting");
  await typeInto(page, "soc-in-password", PASSWORD);
  await page.keyboard.press("Enter");
  await waitToast(page, "Signed in as @wait");
  assert.strictEqual(await feedback(page), null);
  // The handle came from the e-mail's local part; onboarding is next.
  assert.deepStrictEqual((await indicators(page)).label, "@wait");
  await pressOn(page, "top-account-btn");
  assert.deepStrictEqual((await indicators(page)).card, ["soc-onboard-view"]);
  // A two-letter name is refused at onboarding.
  await typeInto(page, "soc-onb-dname", "W");
  await typeInto(page, "soc-onb-uname", "wa");
  await page.keyboard.press("Enter");
  assert.deepStrictEqual(await feedback(page, "soc-onb-feedback"),
    ["Enter a Display Name and a Username of at least 3 characters.", false]);
  dropExpectedErrors(session);
  session.check(assert);
});

// ---- the provider roads ---------------------------------------------------------------

// The sign-in addresses the program has opened so far (the private pages handed to the
// browser), and the address such a page sends the browser on to.
async function openedSignIns(app) {
  return (await app.control({ op: "observe" })).urls.filter((u) => /\/signin-[^/]*\.html$/.test(u));
}
function addressIn(opened) {
  const href = /href="([^"]*)"/.exec(fs.readFileSync(opened, "utf8"));
  return href[1].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}
async function nextSignIn(app, seen) {
  const opened = await waitFor(async () => (await openedSignIns(app)).slice(seen)[0], 15000, "the sign-in address");
  return addressIn(opened);
}
function callbackState(address) {
  return new URL(new URL(address).searchParams.get("redirect_to")).searchParams.get("state");
}
// Follows an address in a second page, as the user's browser would.
async function follow(session, address) {
  const browser = await session.context.newPage();
  await browser.goto(address).catch(() => {});
  return browser;
}

test("Google and Discord sign-ins through the loopback", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  const { session, page } = await start(t);
  const { app } = session;
  const seen = async () => (await openedSignIns(app)).length;

  // Providers off: each road says so.
  await pressOn(page, "btn-banner-google");
  await waitFeedback(page, GOOGLE_OFF);
  assert.strictEqual(await page.evaluate(() => socialState.subView), "account");
  await pressOn(page, "btn-auth-discord");
  await waitFeedback(page, DISCORD_OFF);

  await control("config", {
    providers: { google: true, discord: true },
    identity: {
      google: { sub: "g-1", email: "Quinn.Gamer@example.test", name: "Quinn <Q> \"G\"", picture: "https://img.example.test/q.png" },
      discord: { id: "80351110224678912", username: "nelly", global_name: "Nelly's <b>\"Squad\"</b>",
        email: "nelly@example.test", avatar_url: "https://cdn.example.test/nelly.png" },
    },
  });

  // Google: a cancel (the browser comes back without tokens), a denial, then a consent.
  let before = await seen();
  await pressOn(page, "btn-auth-google");
  let address = await nextSignIn(app, before);
  let browser = await follow(session, "http://127.0.0.1:28492/callback?state=" + encodeURIComponent(callbackState(address)));
  await waitFeedback(page, "Google sign-in was cancelled.");
  await browser.close();
  await control("config", { decision: { google: "deny" } });
  before = await seen();
  await pressOn(page, "btn-auth-google");
  browser = await follow(session, await nextSignIn(app, before));
  await waitFeedback(page, "Google sign-in was cancelled.");
  await browser.close();
  await control("config", { decision: { google: "consent" } });

  // A second provider while the first waits meets the busy port; the first completes.
  before = await seen();
  await pressOn(page, "btn-auth-google");
  address = await nextSignIn(app, before);
  await pressOn(page, "btn-auth-discord");
  await page.waitForFunction(() => /^Failed binding local OAuth callback port 28492: /.test(
    document.getElementById("soc-auth-feedback").textContent));
  browser = await follow(session, address);
  await waitToast(page, "Welcome! Choose your Display Name & @username.");
  await browser.close();
  const google = await page.evaluate(() => socialState.profile);
  assert.deepStrictEqual([google.username, google.display_name, google.avatar_url, google.auth_provider, google.onboarding_completed],
    ["quinngamer", "Quinn <Q> \"G\"", "https://img.example.test/q.png", "google", false]);
  assert.deepStrictEqual((await indicators(page)).card, ["soc-onboard-view"]);
  assert.strictEqual(await feedback(page), null);
  await pressOn(page, "btn-soc-onb-submit");
  await waitToast(page, "Welcome, @quinngamer! Customize your banner & connections below.");
  await pressOn(page, "btn-soc-logout");
  await waitToast(page, "Signed out of Orvex Social");

  // Discord: a denial, then a consent; the provider's facts are on the new profile.
  const logFrom = (await requestLog()).length;
  await control("config", { decision: { discord: "deny" } });
  before = await seen();
  await pressOn(page, "btn-auth-discord");
  browser = await follow(session, await nextSignIn(app, before));
  await waitFeedback(page, "Discord authorization was not completed.");
  await browser.close();
  await control("config", { decision: { discord: "consent" } });
  before = await seen();
  await pressOn(page, "btn-auth-discord");
  browser = await follow(session, await nextSignIn(app, before));
  await waitToast(page, "Signed in with Discord as @nelly!");
  await browser.close();
  const discord = await page.evaluate(() => socialState.profile);
  assert.deepStrictEqual([discord.username, discord.display_name, discord.avatar_url, discord.auth_provider, discord.discord_handle],
    ["nelly", "Nelly's <b>\"Squad\"</b>", "https://cdn.example.test/nelly.png", "discord", "nelly"]);
  assert.strictEqual(await page.evaluate(() => socialState.subView), "feed");
  // The last account's typed onboarding names are gone; this one's show as text.
  await page.click("[data-soc-view=account]");
  assert.deepStrictEqual(await page.evaluate(() => [document.getElementById("soc-onb-dname").value,
    document.getElementById("soc-onb-uname").value, document.getElementById("top-acct-label").textContent]),
  ["Nelly's <b>\"Squad\"</b>", "nelly", "@nelly"]);
  // No derived-password account and no Discord client login on this road.
  const asked = (await requestLog()).slice(logFrom);
  assert.ok(!asked.some((r) => r.path === "/auth/v1/signup" || /grant_type=password/.test(r.query)), JSON.stringify(asked));
  assert.ok(!(await app.invocations()).some((e) => e.command === "login_with_discord"));
  dropExpectedErrors(session);
  session.check(assert);
});

// ---- the session over time ------------------------------------------------------------

test("the stored session at start: renewed, refused, or kept while the program is out of reach", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  await control("config", { token_lifetime: 2 });
  const user = await seedUser("rest@example.test", "restorer");
  const { session, page } = await start(t);
  const put = (value) => page.evaluate(([k, v]) => localStorage.setItem(k, v), [SESSION_KEY, JSON.stringify(value)]);
  const reload = async () => {
    await page.reload();
    await page.waitForFunction(() => typeof socialState === "object");
    await recordToasts(page);
  };

  // An expired token with a good refresh token: a new session is stored and the profile loads.
  // The new session lives long: on a busy machine a 2 s one could lapse before the profile's load.
  await untilExpired(user.access_token);
  await control("config", { token_lifetime: 3600 });
  await put({ access_token: user.access_token, refresh_token: user.refresh_token, user: user.user });
  await reload();
  await page.waitForFunction(() => document.getElementById("top-acct-label").textContent === "@restorer");
  const renewed = JSON.parse(await stored(page));
  assert.notStrictEqual(renewed.access_token, user.access_token);
  assert.notStrictEqual(renewed.refresh_token, user.refresh_token);

  // Both refused: the key goes and the sign-in card shows.
  await put({ access_token: "not-a-token", refresh_token: "not-a-refresh-token", user: null });
  await reload();
  await page.waitForFunction((k) => localStorage.getItem(k) === null, SESSION_KEY);
  await pressOn(page, "top-account-btn");
  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);

  // The program out of reach: the key stays, the page acts signed out and sends no token;
  // the next start, with the program back, signs in.
  const fresh = (await hosted("POST", "/auth/v1/token?grant_type=password", { email: "rest@example.test", password: PASSWORD })).json;
  await put(fresh);
  const seenAuth = [];
  await page.route(URL_BASE + "/**", (route) => {
    seenAuth.push(route.request().headers().authorization || null);
    route.abort("connectionrefused");
  });
  await reload();
  await waitFor(() => seenAuth.length > 0, 15000, "the check of the stored session");
  await page.waitForFunction(() => document.readyState === "complete");
  assert.strictEqual(await stored(page), JSON.stringify(fresh));
  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);
  // What the anonymous feed loads goes without the stored token. The page's own loads may
  // still be going out beside this one (late on a busy machine): none of them carries it either.
  const before = seenAuth.length;
  await page.evaluate(() => sbFetch("/rest/v1/social_posts?select=*").catch(() => null));
  const after = seenAuth.slice(before);
  assert.ok(after.length >= 1, "the feed's load reached the network");
  assert.deepStrictEqual(after, after.map(() => null));
  await page.unroute(URL_BASE + "/**");
  await reload();
  await page.waitForFunction(() => document.getElementById("top-acct-label").textContent === "@restorer");
  dropExpectedErrors(session);
  session.check(assert);
});

test("a token that expires while the page runs is renewed once; a refused renewal signs out", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  await control("reset");
  await control("config", { token_lifetime: 5 });
  const { session, page } = await start(t);

  await emailForm(page, "signup", "late@example.test", { dname: "Late", uname: "late_one" });
  await waitToast(page, "Welcome to Orvex Social, @late_one!");
  const first = JSON.parse(await stored(page));
  await untilExpired(first.access_token);
  const logFrom = (await requestLog()).length;
  await pressOn(page, "top-account-btn");
  await typeInto(page, "soc-onb-uname", "late_one");
  await page.keyboard.press("Enter");
  await waitToast(page, "Welcome, @late_one! Customize your banner & connections below.");
  // The profile's writes and the session's renewals (the feed reloads on the way too).
  const asked = (await requestLog()).slice(logFrom)
    .filter((r) => (r.method === "PATCH" && r.path === "/rest/v1/profiles") || r.path === "/auth/v1/token")
    .map((r) => [r.method, r.path, r.query.replace(/^id=eq\..*/, "id"), r.status]);
  // Whichever call met the expiry first (the feed's reload or the save) renewed the session,
  // and the save went through with the new token. A refresh token is good once, so calls that
  // met one expiry together and each renewed would show a refused renewal here; a loaded
  // machine may take the new token's 5 s too, and renew it again in turn.
  const renewals = asked.filter((r) => r[1] === "/auth/v1/token");
  assert.ok(renewals.length >= 1, "the session was renewed");
  assert.deepStrictEqual(renewals, renewals.map(() => ["POST", "/auth/v1/token", "grant_type=refresh_token", 200]));
  assert.deepStrictEqual(asked.at(-1), ["PATCH", "/rest/v1/profiles", "id", 200]);
  assert.notStrictEqual(JSON.parse(await stored(page)).access_token, first.access_token);

  // Expired again, and the project refuses the refresh: signed out, and the card says so.
  await untilExpired(JSON.parse(await stored(page)).access_token);
  await control("inject", { method: "POST", path: "/auth/v1/token", status: 400,
    body: { error: "invalid_grant", error_description: "Invalid Refresh Token: Already Used" }, times: 1 });
  await page.evaluate(() => loadMyProfile());
  assert.strictEqual(await stored(page), null);
  await page.click("[data-soc-view=account]");
  assert.deepStrictEqual(await indicators(page), SIGNED_OUT);
  assert.deepStrictEqual(await feedback(page), [EXPIRED, false]);
  dropExpectedErrors(session);
  session.check(assert);
});

test("escHtml escapes both quote kinds", async (t) => {
  if (!HOSTED) return t.skip("no hosted cluster (ORVEX_HOSTED_STATE)");
  const { session, page } = await start(t, { SUPABASE_URL: "http://127.0.0.1:" + await freePort() });
  const cases = [[`<a href="x" title='y'>&</a>`, "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"],
    [null, ""], [undefined, ""], [42, "42"]];
  assert.deepStrictEqual(await page.evaluate((c) => c.map(([input]) => escHtml(input)), cases), cases.map((c) => c[1]));
  dropExpectedErrors(session);
  session.check(assert);
});
