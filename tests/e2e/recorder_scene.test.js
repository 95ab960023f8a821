// The Recorder tab's scene as a user works it, by pointer and keyboard, against the real
// back end: the default layers, drag ordering, rename, delete, duplicate, locks, the undo
// history, the legacy capture target, names with markup, and the Custom Fonts section
// of Settings (imports checked byte for byte with cmp).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startSession, waitFor } = require("./fixture.js");
const { watchToasts } = require("./page_checks.js");

const DESKTOP = {
  monitors: [
    { rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true, content: "changing" },
    { rect: { x: 1920, y: 0, width: 1280, height: 1024 }, content: "changing" },
  ],
  adapters: [{ vendor: "nvidia" }],
};

const FONT_DIR = "/usr/share/fonts/truetype/dejavu";
const MARKUP = "<img src=x onerror=\"window.__pwned=1\">";

// The dock's names, top row first.
const dockNames = (page) => page.$$eval("#obs-sources-list .src-row .src-name", (n) => n.map((e) => e.textContent));
const exactly = (text) => new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
const row = (page, name) => page.locator("#obs-sources-list .src-row").filter({ has: page.locator(".src-name", { hasText: exactly(name) }) });
// Clears the toasts shown, and from then on notes each toast as it is added (see waitToast).
const clearToasts = async (page) => {
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  await watchToasts(page);
};
const scene = (page) => page.evaluate(() => state.sceneSources.map((s) => ({ name: s.name, visible: s.visible, locked: s.locked })));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("replay_prefs_v3")));

// A toast shown, or noted as added since the toasts were cleared: a toast shows for 3 s,
// which looks from outside can miss on a busy machine, and so can a look at each frame when
// such a machine draws none for seconds.
async function waitToast(page, text) {
  await page.waitForFunction((t) => (window.__toastLog || []).includes(t) ||
    Array.from(document.querySelectorAll(".toast")).some((e) => e.textContent === t), text, { polling: 100 })
    .catch((e) => { throw new Error("timed out waiting for the toast " + JSON.stringify(text) + ": " + e.message); });
}

// Presses a key and waits for the toast it should give (cleared first).
async function pressFor(page, key, text) {
  await clearToasts(page);
  await page.keyboard.press(key);
  await waitToast(page, text);
}

test("the scene as a user works it", async (t) => {
  const session = await startSession({ desktop: DESKTOP });
  t.after(() => session.close());
  const { app } = session;
  let page = await session.open();
  await page.click(".rail-btn[data-tab=recorder]");
  const monitors = (await app.invoke("list_capture_sources")).monitors;

  await t.test("fresh storage gives the four default layers, top first, the display selected", async () => {
    assert.deepStrictEqual(await dockNames(page), ["Display Capture", "Game Capture", "Desktop Audio", "Mic / Aux"]);
    assert.strictEqual(await row(page, "Display Capture").getAttribute("class"), "src-row selected");
    assert.match(await row(page, "Game Capture").getAttribute("class"), /\bdisabled\b/);
    const prefs = await waitFor(async () => {
      const p = await stored(page);
      return p && p.targetLabel !== "Primary Monitor" ? p : null;
    }, 10000, "the legacy target from the scene");
    assert.deepStrictEqual(prefs.target, { type: "MonitorByIndex", value: 0 });
    assert.strictEqual(prefs.targetLabel, "Display Capture (Display 1: " + monitors[0].name + ")");
  });

  await t.test("a 4 px drag does nothing; a drag to the top reorders and Ctrl+Z undoes it", async () => {
    const mic = await row(page, "Mic / Aux").boundingBox();
    const top = await row(page, "Display Capture").boundingBox();
    // 4 px up from near its top edge: into the row above, had the drag started.
    await page.mouse.move(mic.x + 40, mic.y + 3);
    await page.mouse.down();
    await page.mouse.move(mic.x + 40, mic.y - 1, { steps: 4 });
    await page.mouse.up();
    assert.deepStrictEqual(await dockNames(page), ["Display Capture", "Game Capture", "Desktop Audio", "Mic / Aux"]);
    await pressFor(page, "Control+z", "Nothing to undo");

    await page.mouse.move(mic.x + 40, mic.y + mic.height / 2);
    await page.mouse.down();
    await page.mouse.move(top.x + 40, top.y + 3, { steps: 8 });
    assert.strictEqual(await page.evaluate(() => document.body.classList.contains("dragging-source-row")), true);
    assert.match(await row(page, "Display Capture").getAttribute("class"), /\bdrop-before\b/);
    await page.mouse.up();
    assert.deepStrictEqual(await dockNames(page), ["Mic / Aux", "Display Capture", "Game Capture", "Desktop Audio"]);
    assert.strictEqual(await page.$$eval(".drop-before, .drop-after, .dragging", (n) => n.length), 0);
    assert.deepStrictEqual((await stored(page)).sceneSources.map((s) => s.name),
      ["Desktop Audio", "Game Capture", "Display Capture", "Mic / Aux"], "saved bottom first");
    await pressFor(page, "Control+z", "Undid: Reorder Mic / Aux");
    assert.deepStrictEqual(await dockNames(page), ["Display Capture", "Game Capture", "Desktop Audio", "Mic / Aux"]);
    await pressFor(page, "Control+y", "Redid: Reorder Mic / Aux");
    assert.strictEqual((await dockNames(page))[0], "Mic / Aux");
    await pressFor(page, "Control+z", "Undid: Reorder Mic / Aux");
    await pressFor(page, "Control+Shift+z", "Redid: Reorder Mic / Aux");
    await pressFor(page, "Control+z", "Undid: Reorder Mic / Aux");
    assert.deepStrictEqual(await dockNames(page), ["Display Capture", "Game Capture", "Desktop Audio", "Mic / Aux"]);
  });

  await t.test("F2 renames: Enter commits, Escape cancels, an unchanged name records nothing", async () => {
    await row(page, "Display Capture").click();
    await page.keyboard.press("F2");
    const field = page.locator("#obs-sources-list .src-rename");
    assert.strictEqual(await field.evaluate((f) => f === document.activeElement && f.selectionEnd - f.selectionStart), "Display Capture".length);
    await page.keyboard.type("Main Screen");
    await pressFor(page, "Enter", "Renamed to Main Screen");
    assert.strictEqual((await dockNames(page))[0], "Main Screen");
    await page.keyboard.press("F2");
    await page.keyboard.type("Nope");
    await page.keyboard.press("Escape");
    assert.strictEqual(await field.count(), 0);
    assert.strictEqual((await dockNames(page))[0], "Main Screen");
    await clearToasts(page);
    await page.keyboard.press("F2");
    await page.keyboard.press("Enter");
    await pressFor(page, "Control+z", "Undid: Rename Display Capture");
    assert.strictEqual((await dockNames(page))[0], "Display Capture");
    await pressFor(page, "Control+y", "Redid: Rename Display Capture");
  });

  await t.test("Delete asks with the scene's text; Cancel keeps the layer, Delete Source removes it", async () => {
    await row(page, "Main Screen").click();
    await page.keyboard.press("Delete");
    await page.waitForSelector("#confirm-delete-modal", { state: "visible" });
    assert.strictEqual(await page.textContent("#del-modal-title"), "Delete source?");
    assert.strictEqual(await page.textContent("#del-modal-desc"),
      "Are you sure you want to delete \"Main Screen\" from your scene? (You can press Ctrl+Z to undo.)");
    assert.strictEqual(await page.textContent("#del-confirm-btn"), "Delete Source");
    assert.strictEqual(await page.isChecked("#del-dont-show-chk"), false);
    await page.keyboard.press("Control+z"); // the dialog holds the keys
    await page.click("#del-cancel-btn");
    assert.strictEqual((await dockNames(page))[0], "Main Screen");
    await page.keyboard.press("Delete");
    await clearToasts(page);
    await page.click("#del-confirm-btn");
    await waitToast(page, "Deleted Main Screen (Ctrl+Z to undo)");
    assert.deepStrictEqual(await dockNames(page), ["Game Capture", "Desktop Audio", "Mic / Aux"]);
    assert.match(await row(page, "Game Capture").getAttribute("class"), /\bselected\b/, "the new top layer is selected");
    await pressFor(page, "Control+z", "Undid: Delete Main Screen");
    assert.deepStrictEqual(await dockNames(page), ["Main Screen", "Game Capture", "Desktop Audio", "Mic / Aux"]);
  });

  await t.test("duplicate gives \"{name} (Copy)\" on top, selected; the legacy target counts the layers", async () => {
    await row(page, "Desktop Audio").click({ button: "right" });
    await page.waitForSelector("#source-context-menu", { state: "visible" });
    assert.strictEqual(await page.isHidden("#ctx-refresh-browser"), true);
    await clearToasts(page);
    await page.click("#source-context-menu [data-action=duplicate]");
    await waitToast(page, "Duplicated Desktop Audio");
    assert.strictEqual(await page.isHidden("#source-context-menu"), true);
    assert.strictEqual((await dockNames(page))[0], "Desktop Audio (Copy)");
    assert.match(await row(page, "Desktop Audio (Copy)").getAttribute("class"), /\bselected\b/);

    // The legacy target follows the top visible capture layer, and the settings page is redrawn.
    await page.evaluate(() => {
      window.__settingsSyncs = 0;
      const sync = syncSettingsUI;
      window.syncSettingsUI = (...a) => { window.__settingsSyncs += 1; return sync(...a); };
    });
    await row(page, "Main Screen").click({ button: "right" });
    await page.click("#source-context-menu [data-action=duplicate]");
    let prefs = await stored(page);
    assert.strictEqual(prefs.targetLabel, "Main Screen (Copy) (Display 1: " + monitors[0].name + ") + 1 Layer");
    await row(page, "Game Capture").click({ button: "right" });
    assert.strictEqual(await page.textContent("#ctx-visibility"), "Show");
    await page.click("#source-context-menu [data-action=visibility]");
    prefs = await stored(page);
    assert.strictEqual(prefs.targetLabel, "Main Screen (Copy) (Display 1: " + monitors[0].name + ") + 2 Layers");
    assert.deepStrictEqual(prefs.target, { type: "MonitorByIndex", value: 0 });
    assert.ok(await page.evaluate(() => window.__settingsSyncs) >= 2, "the settings page follows the scene");
    // The game layer on top: its target becomes the legacy one.
    for (let i = 0; i < 3; i++) {
      await row(page, "Game Capture").click({ button: "right" });
      await page.click("#source-context-menu [data-action=up]");
    }
    assert.strictEqual((await dockNames(page))[0], "Game Capture");
    prefs = await stored(page);
    assert.deepStrictEqual(prefs.target, { type: "ActiveGame" });
    assert.strictEqual(prefs.targetLabel, "Game Capture (Auto Game) + 2 Layers");
    await row(page, "Game Capture").click({ button: "right" });
    await session.screenshot(page, "recorder-scene-dock-menu");
    await page.keyboard.press("Escape");
    assert.strictEqual(await page.isHidden("#source-context-menu"), true);
  });

  await t.test("a locked layer refuses rename, delete, hiding and properties, and can still be duplicated", async () => {
    const name = "Desktop Audio";
    await row(page, name).click();
    await row(page, name).locator("button[title='Toggle Lock']").click();
    assert.strictEqual((await scene(page)).find((s) => s.name === name).locked, true);
    await pressFor(page, "F2", "Unlock source before renaming");
    await pressFor(page, "Delete", "Unlock source before deleting");
    await clearToasts(page);
    await row(page, name).locator("button[title='Toggle Visibility']").click();
    await waitToast(page, "Unlock source to toggle visibility");
    await row(page, name).click({ button: "right" });
    assert.strictEqual(await page.textContent("#ctx-lock"), "Unlock");
    await clearToasts(page);
    await page.click("#source-context-menu [data-action=properties]");
    await waitToast(page, "Unlock source to edit properties");
    await row(page, name).click({ button: "right" });
    await page.click("#source-context-menu [data-action=delete]");
    await waitToast(page, "Unlock source before deleting");
    const names = await dockNames(page);
    await row(page, name).click({ button: "right" });
    await page.click("#source-context-menu [data-action=duplicate]");
    assert.strictEqual((await dockNames(page)).length, names.length + 1);
    assert.strictEqual((await scene(page)).pop().locked, false, "the copy is unlocked");
    assert.strictEqual((await scene(page)).find((s) => s.name === name).visible, true);
  });

  await t.test("41 toggles, then 40 undos and nothing to undo (on another tab); Ctrl+Y redoes", async () => {
    const lock = row(page, "Mic / Aux").locator("button[title='Toggle Lock']");
    await row(page, "Mic / Aux").click();
    for (let i = 0; i < 41; i++) await lock.click();
    const locked = async () => (await scene(page)).find((s) => s.name === "Mic / Aux").locked;
    assert.strictEqual(await locked(), true);
    await page.click(".rail-btn[data-tab=library]");
    for (let i = 0; i < 40; i++)
      await pressFor(page, "Control+z", (i % 2 === 0 ? "Undid: Lock Mic / Aux" : "Undid: Unlock Mic / Aux"));
    assert.strictEqual(await locked(), true, "the oldest toggle fell out of the history");
    await pressFor(page, "Control+z", "Nothing to undo");
    await pressFor(page, "Control+y", "Redid: Unlock Mic / Aux");
    assert.strictEqual(await locked(), false);
    await page.click(".rail-btn[data-tab=recorder]");
  });

  await t.test("names with markup show literally in the dock", async () => {
    await row(page, "Mic / Aux").click();
    await page.keyboard.press("F2");
    await page.keyboard.type(MARKUP);
    await page.keyboard.press("Enter");
    assert.strictEqual(await row(page, MARKUP).locator(".src-name").textContent(), MARKUP);
    assert.strictEqual(await page.$$eval("#obs-sources-list img", (n) => n.length), 0);
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test("deleting every layer shows the empty dock; a restart brings the four defaults back", async () => {
    await page.keyboard.press("Delete");
    await page.check("#del-dont-show-chk");
    await page.click("#del-confirm-btn");
    const top = page.locator("#obs-sources-list .src-row").first();
    while ((await dockNames(page)).length > 0) {
      await top.click();
      if ((await scene(page)).pop().locked) await top.locator("button[title='Toggle Lock']").click();
      await page.keyboard.press("Delete");
    }
    assert.strictEqual(await page.textContent("#obs-sources-list .obs-empty"),
      "No sources in scene.Click ＋ to add Display Capture, Game Capture, Text, or Image.");
    assert.strictEqual((await stored(page)).sceneSources.length, 0);
    await session.restart();
    page = await session.open();
    await page.click(".rail-btn[data-tab=recorder]");
    assert.deepStrictEqual(await dockNames(page), ["Display Capture", "Game Capture", "Desktop Audio", "Mic / Aux"]);
    await pressFor(page, "Control+z", "Nothing to undo");
  });

  const fontsDir = path.join(app.sandbox.env.LOCALAPPDATA, "Tarnwick", "fonts");

  await t.test("an imported font is usable at once, leads the font choices and is stored unchanged", async () => {
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=fonts]");
    assert.strictEqual(await page.textContent("#custom-fonts-list"),
      "No custom fonts imported yet. Import a .ttf, .otf, .woff, or .woff2 file above.");
    await clearToasts(page);
    await page.setInputFiles("#font-file-input", path.join(FONT_DIR, "DejaVuSans.ttf"));
    const name = (await waitFor(async () => (await app.invoke("list_custom_fonts"))[0], 10000, "the stored font")).family_name;
    await waitToast(page, "Imported font: " + name);
    assert.strictEqual(await page.evaluate((f) => document.fonts.check('16px "' + f + '"'), name), true);
    assert.deepStrictEqual(await page.evaluate(() => getAvailableTextFontOptions()[0]),
      { label: name + " (Imported)", family: '"' + name + '", "Segoe UI", sans-serif' });
    assert.strictEqual(await page.evaluate(() => getAvailableTextFontOptions().length), 11);
    execFileSync("cmp", [path.join(FONT_DIR, "DejaVuSans.ttf"), path.join(fontsDir, "DejaVuSans.ttf")]);
    const rowText = await page.textContent("#custom-fonts-list .font-row");
    assert.match(rowText, new RegExp("^" + name + "DejaVuSans\\.ttf • \\d+ KBThe quick brown fox • 0123456789Remove$"));
    assert.strictEqual(await page.inputValue("#font-file-input"), "", "the chooser is cleared");
  });

  await t.test("one refused file among three gives its name and the back end's text; the others import", async () => {
    await clearToasts(page);
    const file = (name) => ({ name, mimeType: "font/ttf", buffer: fs.readFileSync(path.join(FONT_DIR, name)) });
    await page.setInputFiles("#font-file-input", [
      file("DejaVuSerif.ttf"),
      { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a font") },
      file("DejaVuSansMono.ttf"),
    ]);
    await waitToast(page, "Imported 2 fonts");
    assert.deepStrictEqual(await page.$$eval(".toast.err", (n) => n.map((e) => e.textContent)),
      ["notes.txt: Unsupported font format. Use .ttf, .otf, .woff, or .woff2"]);
    assert.strictEqual(await page.$$eval("#custom-fonts-list .font-row", (n) => n.length), 3);
    for (const file of ["DejaVuSerif.ttf", "DejaVuSansMono.ttf"])
      execFileSync("cmp", [path.join(FONT_DIR, file), path.join(fontsDir, file)]);
    assert.strictEqual(fs.existsSync(path.join(fontsDir, "notes.txt")), false);
  });

  await t.test("Remove deletes the font file and its row", async () => {
    const fonts = await app.invoke("list_custom_fonts");
    const serif = fonts.find((f) => f.file_name === "DejaVuSerif.ttf");
    await clearToasts(page);
    await page.locator("#custom-fonts-list .font-row", { hasText: "DejaVuSerif.ttf" }).locator("button", { hasText: "Remove" }).click();
    await waitToast(page, "Removed font: " + serif.family_name);
    await waitFor(async () => (await page.$$eval("#custom-fonts-list .font-row", (n) => n.length)) === 2, 10000, "two rows");
    assert.strictEqual(fs.existsSync(path.join(fontsDir, "DejaVuSerif.ttf")), false);
  });

  await t.test("a family name with markup shows literally and is offered without its quotation marks", async () => {
    fs.copyFileSync(path.join(FONT_DIR, "DejaVuSans.ttf"), path.join(fontsDir, MARKUP + ".ttf"));
    await page.evaluate(() => loadCustomFonts());
    const name = (await app.invoke("list_custom_fonts")).find((f) => f.file_name === MARKUP + ".ttf").family_name;
    assert.ok(name.includes("<img"), name);
    const names = await page.$$eval("#custom-fonts-list .font-row-name", (n) => n.map((e) => e.textContent));
    assert.ok(names.includes(name), JSON.stringify(names));
    assert.strictEqual(await page.$$eval("#custom-fonts-list img", (n) => n.length), 0);
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
    const option = await page.evaluate((n) => getAvailableTextFontOptions().find((o) => o.label === n + " (Imported)"), name);
    assert.strictEqual(option.family, '"' + name.replace(/"/g, "") + '", "Segoe UI", sans-serif');
    await session.screenshot(page, "settings-custom-fonts");
  });
  session.check(assert);
});
