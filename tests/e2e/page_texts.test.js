// Small texts and looks of the pages, in headless Chromium against the real back end (the
// hosted project's answers played by the browser's routes): a sign-up lands on the first
// onboarding step; an onboarding save that changed no row says so; addresses that are no
// web address never reach an image's src; the creators list says when nobody else is
// there; a long clip name is cut to the title field's limit; the colour field keeps only a
// colour's characters; a project's non-text colour shows as the default; and the overlay's
// clip button shows why a save failed.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");

const HOSTED = "http://127.0.0.1:54321"; // the build's hosted project address
const ME = { id: "u-1", username: "nova", display_name: "Nova", onboarding_completed: false,
  avatar_url: "javascript:window.__ran=1" };

// The hosted project as the pages see it: a sign-up that answers a session, my profile row
// (waiting for onboarding), no other creators, posts or follows, and a profile update that
// matches no row.
async function routeHosted(context) {
  const seen = [];
  await context.route(HOSTED + "/**", (route) => {
    const request = route.request();
    const url = new URL(request.url());
    seen.push(request.method() + " " + url.pathname);
    const json = (body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    if (url.pathname === "/auth/v1/signup")
      return json({ access_token: "tok", refresh_token: "ref", expires_in: 3600, token_type: "bearer", user: { id: ME.id, email: "nova@example.com" } });
    if (url.pathname === "/rest/v1/profiles" && request.method() === "PATCH") return json([]);
    if (url.pathname === "/rest/v1/profiles") return json([ME]);
    if (url.pathname.startsWith("/rest/v1/")) return json([]);
    return json({});
  });
  return seen;
}

const toasts = (page) => page.$$eval(".toast", (n) => n.map((x) => x.textContent));

test("the social pages' texts after a sign-up", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  await routeHosted(session.context);
  const page = await session.open();

  await t.test("a sign-up lands on the first onboarding step", async () => {
    await page.click("#top-account-btn");
    await page.click("#btn-soc-auth-switch");
    await page.fill("#soc-in-email", "nova@example.com");
    await page.fill("#soc-in-password", "secret-123");
    await page.click("#btn-soc-email-submit");
    await waitFor(() => page.evaluate(() => !!state.social.profile), 10000, "the profile loaded");
    await waitFor(async () => (await toasts(page)).some((x) => x.startsWith("Welcome")), 5000, "the welcome");
    assert.deepStrictEqual(await page.evaluate(() => ({
      view: state.social.subView,
      onboarding: !document.getElementById("soc-onboard-view").hidden && document.getElementById("soc-onboard-view").getClientRects().length > 0,
    })), { view: "account", onboarding: true });
    assert.ok((await toasts(page)).some((x) => /^Welcome to Orvex Social, @\w+!$/.test(x)), "the sign-up's welcome");
    await session.screenshot(page, "sign-up-onboarding");
  });

  await t.test("addresses that are no web address never reach an image", async () => {
    await page.evaluate(() => {
      state.discordStatus = { oauth_connected: true, user_profile: { id: "7", username: "desk", avatar_url: "javascript:window.__ran=2" } };
      renderConnectionsUI(state.discordStatus);
    });
    const sources = await page.$$eval("img", (n) => n.map((x) => x.getAttribute("src") || "").filter((s) => /^javascript:/i.test(s)));
    assert.deepStrictEqual(sources, []);
  });

  await t.test("an onboarding save that changed nothing says so", async () => {
    await page.evaluate(() => switchSocialSubView("account")); // the onboarding step, wherever the sign-up landed
    await page.fill("#soc-onb-dname", "Nova Vance");
    await page.fill("#soc-onb-uname", "nova_v");
    await page.click("#btn-soc-onb-submit");
    await waitFor(() => page.evaluate(() => /not saved/.test(document.getElementById("soc-onb-feedback") ?
      document.getElementById("soc-onb-feedback").textContent : document.querySelector("#soc-onboard-view").textContent)),
    10000, "the refusal");
    assert.strictEqual((await toasts(page)).some((x) => x.startsWith("Welcome, @")), false, "no welcome for a save that did nothing");
    assert.strictEqual(await page.evaluate(() => state.social.profile.onboarding_completed), false);
  });

  await t.test("the creators list without other creators", async () => {
    await page.evaluate(() => refreshOrvexSocial());
    assert.strictEqual(await page.textContent("#rw-friends-list"), "No other creators yet.");
  });

  await t.test("a long clip name fills the title field up to its limit", async () => {
    const name = "A".repeat(120) + "_" + "😀".repeat(12) + ".mp4"; // 146 characters before the extension's cut
    const title = await page.evaluate((fileName) => {
      state.social.profile.onboarding_completed = true;
      openSocialComposer({ file_name: fileName, file_path: "/clips/" + fileName });
      return document.getElementById("soc-comp-title").value;
    }, name);
    assert.deepStrictEqual([title.length <= 100, title.startsWith("A".repeat(100))], [true, true]);
  });
  session.check(assert);
});

test("the colour field, a project's colour and the overlay's failed save", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;
  const page = await session.open();

  await t.test("the colour field keeps only a colour's characters", async () => {
    await page.evaluate(() => openGlassColorPicker(document.getElementById("top-account-btn"), "#f4f4f5", (hex) => { window.__picked = hex; }));
    const field = page.locator("#glass-color-popover .gcp-hex");
    await field.fill("");
    await field.pressSequentially("#1g2h3z");
    assert.strictEqual(await field.inputValue(), "#123");
    await field.pressSequentially("45x6");
    assert.deepStrictEqual([await field.inputValue(), await page.evaluate(() => window.__picked)], ["#123456", "#123456"]);
    await page.evaluate(() => closeGlassColorPicker());
  });

  await t.test("a project's text layer with a colour that is no text", async () => {
    const shown = await page.evaluate(() => {
      const project = createBlankEditorProject(null);
      project.textLayers = [{ id: "t1", text: "Hi", start: 0, end: 3, x: 50, y: 50, color: 16777215, bgColor: { r: 1 } }];
      state.edProject = project;
      state.edSelectedTextId = "t1";
      syncEditorTextInspector();
      return ["ed-txt-color-btn", "ed-txt-bg-btn"].map((id) => document.querySelector("#" + id + " .ed-color-hex").textContent);
    });
    assert.deepStrictEqual(shown, ["#FFFFFF", "#09090B"]);
  });

  await t.test("the overlay's clip button shows why a save failed", async () => {
    let why = "";
    try {
      await app.invoke("save_instant_replay", { durationSecs: 30 });
    } catch (e) {
      why = String(e.message);
    }
    assert.ok(why && why !== "Buffer not armed", "the engine refuses a save without a buffer: " + why);
    await app.invoke("trigger_overlay_preview", { gameName: "Test Game" });
    const overlay = await session.open("overlay");
    const button = overlay.locator("#ov-clip-binds button").first();
    await button.waitFor({ timeout: 10000 });
    // The reason shows for a moment, then the button's label comes back: the page keeps every
    // text the button shows, which a test slower than that moment reads afterwards.
    await overlay.evaluate(() => {
      window.__clipTexts = [];
      const binds = document.getElementById("ov-clip-binds");
      const keep = () => {
        const shown = binds.querySelector("button .ov-clip-text");
        const text = shown ? shown.textContent : null;
        if (window.__clipTexts[window.__clipTexts.length - 1] !== text) window.__clipTexts.push(text);
      };
      new MutationObserver(keep).observe(binds, { childList: true, characterData: true, subtree: true });
    });
    await button.click();
    const texts = await waitFor(async () => {
      const shown = await overlay.evaluate(() => window.__clipTexts);
      const saving = shown.indexOf("Saving clip...");
      return saving >= 0 && shown.length > saving + 1 ? shown.slice(saving) : null;
    }, 10000, "the save's answer");
    assert.strictEqual(texts[1], why, "the button's texts: " + JSON.stringify(texts));
    await session.screenshot(overlay, "overlay-save-failed");
  });
  session.check(assert);
});
