// The Settings tab used as a new user would, mostly by keyboard, against the real back
// end: search, chord recording, clip slots, the overlay corner, audio sources and sliders.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");

const DESKTOP = {
  monitors: [{ rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true }],
  windows: [{ title: "Orvex", pid: "self", rect: { x: 100, y: 100, width: 1100, height: 720 } }],
  adapters: [{ vendor: "nvidia" }],
  audio_endpoints: [
    { id: "spk", name: "Speakers <b>bold</b>", flow: "render", default: true },
    { id: "mic", name: "Mic <img src=x onerror=\"window.__pwned=1\">", flow: "capture", default: true },
  ],
};

const SEARCHES = [
  ["nvenc", "quality"], ["nv", "overlay"], ["game", "quality"], ["o", "hotkeys"], ["aac", "audio"],
  ["ttf", "fonts"], ["disk", "storage"], ["zzz", "storage"], ["", "storage"], ["  Keybind ", "hotkeys"],
];

const activeSection = (page) => page.$eval(".settings-sec.active", (s) => s.id.replace("sec-", ""));

async function lastPush(app, command, from = 0) {
  const log = (await app.invocations()).slice(from);
  return log.filter((e) => e.command === command).pop();
}

test("settings as a new user uses them", async (t) => {
  const session = await startSession({ desktop: DESKTOP });
  t.after(() => session.close());
  const { app } = session;
  const page = await session.open();
  await page.click(".rail-btn[data-tab=settings]");

  await t.test("search opens the section of the first keyword list holding the text", async () => {
    for (const [text, section] of SEARCHES) {
      await page.focus("#settings-filter");
      await page.keyboard.press("Control+A");
      await page.keyboard.press("Backspace");
      if (text) await page.keyboard.type(text);
      assert.strictEqual(await activeSection(page), section, JSON.stringify(text));
    }
  });

  await t.test("a chord from key presses: Shift alone keeps listening, Escape restores", async () => {
    await page.click(".settings-nav-btn[data-sec=hotkeys]");
    await page.focus("#hk-rec-btn");
    await page.keyboard.press("Enter");
    assert.strictEqual(await page.textContent("#hk-rec-btn"), "Press keys...");
    await page.keyboard.press("Shift");
    assert.strictEqual(await page.textContent("#hk-rec-btn"), "Press keys...");
    await page.keyboard.press("Escape");
    assert.strictEqual(await page.textContent("#hk-rec-btn"), "ALT + F9");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+Shift+KeyK");
    assert.strictEqual(await page.textContent("#hk-rec-btn"), "CTRL + SHIFT + K");
    const settings = await waitFor(async () => {
      const s = await app.invoke("get_hotkey_settings");
      return s.toggle_recording.code === "KeyK" ? s : null;
    }, 10000, "the new chord in the back end");
    assert.deepStrictEqual(settings.toggle_recording, { alt: false, ctrl: true, shift: true, code: "KeyK" });
    await page.click(".settings-nav-btn[data-sec=quality]");
    await page.selectOption("#set-quality-mode", "recording");
    assert.strictEqual(await page.textContent("#set-profile-desc"), "Applies to manual Start Recording & CTRL + SHIFT + K recordings");
    await page.selectOption("#set-quality-mode", "clips");
  });

  await t.test("an added clip slot raises the buffer", async () => {
    await page.click(".settings-nav-btn[data-sec=hotkeys]");
    const from = (await app.invocations()).length;
    await page.focus("#hk-add");
    await page.keyboard.press("Enter");
    const push = await waitFor(() => lastPush(app, "update_profile_configs", from), 10000, "the profile push");
    assert.strictEqual(push.args.clipConfig.buffer_duration_secs, 180);
    const settings = await app.invoke("get_hotkey_settings");
    assert.deepStrictEqual(settings.clip_bindings[2], { chord: { alt: true, ctrl: false, shift: false, code: "F8" }, duration_secs: 180 });
    assert.strictEqual(await page.isHidden("#hk-add"), true);
    assert.strictEqual(await page.textContent("#hk-slots .hotkey-row:nth-child(3) .hotkey-title"), "Clip Keybind 3");
  });

  await t.test("a chord recording ends when another chord button is pressed or the slots change", async () => {
    await page.click("#hk-slot-0");
    assert.strictEqual(await page.textContent("#hk-slot-0"), "Press keys...");
    await page.click("#hk-rec-btn");
    assert.strictEqual(await page.textContent("#hk-slot-0"), "ALT + F10", "the first button shows its chord again");
    await page.keyboard.press("Escape");
    // A slot removed while one is recorded: the next key goes into no slot (neither the one
    // that moved into the recorded index nor past the list's end).
    const cases = [{ what: "a slot below the recorded one", recorded: 1, removed: 0 },
      { what: "the recorded slot itself", recorded: 2, removed: 2 }];
    for (const c of cases) {
      if ((await page.$$("#hk-slots .hotkey-row")).length < 3) await page.click("#hk-add");
      await waitFor(() => page.evaluate(() => state.hotkeys.clip_bindings.length === 3), 10000, "three slots");
      const before = await page.evaluate(() => JSON.stringify(state.hotkeys.clip_bindings.map((s) => s.chord)));
      await page.click("#hk-slot-" + c.recorded);
      await page.click(`#hk-slots .hotkey-row:nth-child(${c.removed + 1}) button[title="Remove hotkey slot"]`);
      await page.keyboard.press("KeyJ");
      const chords = await page.evaluate(() => state.hotkeys.clip_bindings.map((s) => s.chord));
      const left = JSON.parse(before);
      left.splice(c.removed, 1);
      assert.deepStrictEqual(chords, left, c.what);
      assert.strictEqual(await page.$$eval(".listening", (l) => l.length), 0, c.what);
    }
  });

  await t.test("the overlay corner reaches the back end", async () => {
    await page.click(".settings-nav-btn[data-sec=overlay]");
    await page.focus("#ov-corner-seg button[data-value=BottomRight]");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await app.invoke("get_overlay_config")).corner === "BottomRight", 10000, "the corner");
  });

  await t.test("fast changes of one record reach the back end in order, ending on the last", async () => {
    const from = (await app.invocations()).length;
    await page.evaluate(() => {
      for (const corner of ["TopLeft", "TopRight", "BottomRight", "TopLeft"])
        document.querySelector("#ov-corner-seg button[data-value=" + corner + "]").click();
    });
    const pushes = await waitFor(async () => {
      const log = (await app.invocations()).slice(from).filter((e) => e.command === "update_overlay_config");
      return log.length === 4 && log.every((e) => e.outcome !== "pending") ? log : null;
    }, 10000, "four overlay pushes");
    assert.deepStrictEqual(pushes.map((e) => e.args.config.corner), ["TopLeft", "TopRight", "BottomRight", "TopLeft"]);
    for (let i = 1; i < pushes.length; i++) assert.ok(pushes[i].called > pushes[i - 1].answered, "one after another");
    assert.strictEqual((await app.invoke("get_overlay_config")).corner, "TopLeft");
  });

  await t.test("a full storage shows an error instead of failing silently", async () => {
    await page.evaluate(() => {
      window.__setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = () => { throw new DOMException("full", "QuotaExceededError"); };
    });
    await page.click("label:has(#ov-auto-arm)");
    await page.locator(".toast.err", { hasText: "Could not save settings: QuotaExceededError" }).waitFor();
    await page.evaluate(() => { Storage.prototype.setItem = window.__setItem; });
  });

  await t.test("device names with markup show as text and run nothing", async () => {
    await page.click(".settings-nav-btn[data-sec=audio]");
    await waitFor(() => page.$$eval("#aud-src-mic option", (o) => o.length > 1), 10000, "the microphone list");
    const names = await page.$$eval("#aud-src-mic option, #aud-src-desktop option", (o) => o.map((x) => x.textContent));
    assert.ok(names.includes("Mic <img src=x onerror=\"window.__pwned=1\"> [Default]"), names.join("|"));
    assert.ok(names.includes("Speakers <b>bold</b> [Default]"), names.join("|"));
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test("a volume slider pushes on release, not while dragging", async () => {
    const box = await page.locator("#aud-vol-mic").boundingBox();
    const from = (await app.invocations()).length;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2, { steps: 4 });
    const shown = await page.textContent("#aud-vol-val-mic");
    assert.notStrictEqual(shown, "100%");
    assert.strictEqual(await lastPush(app, "update_profile_configs", from), undefined);
    await page.mouse.up();
    const push = await waitFor(() => lastPush(app, "update_profile_configs", from), 10000, "the push on release");
    assert.strictEqual(push.args.clipConfig.audio.mic_volume, parseInt(shown, 10) / 100);
  });

  await t.test("a saved device that is gone stays selected as disconnected", async () => {
    // Saved as the page saves (a save of the page's own state, which its capture sources'
    // answer may still bring, keeps it).
    await page.evaluate(() => {
      state.clipProfile.audio.mic_device_id = "gone-mic";
      savePrefs();
    });
    await page.reload();
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=audio]");
    await waitFor(() => page.$$eval("#aud-src-mic option", (o) => o.length > 2), 10000, "the microphone list");
    const chosen = await page.$eval("#aud-src-mic", (s) => [s.value, s.selectedOptions[0].textContent]);
    assert.deepStrictEqual(chosen, ["gone-mic", "Saved Microphone (Disconnected)"]);
  });

  await t.test("a clips folder without a root is refused and the folder in use kept", async () => {
    await page.click(".settings-nav-btn[data-sec=storage]");
    const chosen = app.sandbox.root + "/clips";
    const refusal = (folder) => "Invalid clips folder \"" + folder + "\": must be a full path starting with /";
    // Typed text, the error line after Save ("" when taken), the folder in use after it.
    const cases = [
      [chosen, "", chosen],
      ["homeMyClips", refusal("homeMyClips"), chosen],
      ["  ~/Clips ", refusal("~/Clips"), chosen],
      ["", "", ""],
    ];
    for (const [typed, error, after] of cases) {
      const from = (await app.invocations()).length;
      await page.fill("#set-output-dir", typed);
      await page.click("#set-save-dir");
      const shown = await page.evaluate(() => {
        const line = document.getElementById("set-output-dir-error");
        return [line && !line.hidden ? line.textContent : "", document.getElementById("set-output-dir").value, state.outputDir];
      });
      assert.deepStrictEqual(shown, [error, after, after], JSON.stringify(typed));
      if (error) {
        await page.locator(".toast.err", { hasText: error }).waitFor();
        assert.strictEqual(await lastPush(app, "update_profile_configs", from), undefined, "nothing pushed");
      } else {
        const push = await waitFor(() => lastPush(app, "update_profile_configs", from), 10000, "the profile push");
        assert.strictEqual(push.args.clipConfig.output_directory, after || null);
      }
    }
  });

  await t.test("Apply Audio Settings shows the back end's refusal", async () => {
    await page.evaluate(() => {
      state.clipProfile.resolution = "P9K";
      savePrefs();
    });
    await page.reload();
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=audio]");
    await page.click("#aud-apply");
    await page.waitForSelector(".toast.err");
    assert.strictEqual(await page.locator(".toast:not(.err)", { hasText: "audio settings applied" }).count(), 0);
    for (const section of ["hotkeys", "overlay", "quality", "audio", "storage"]) {
      await page.click(".settings-nav-btn[data-sec=" + section + "]");
      await session.screenshot(page, "settings-" + section);
    }
  });

  await t.test("no page error", () => session.check(assert));
});
