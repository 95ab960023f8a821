// The overlay card against the real application: a preview for a game shows the panel
// with the game, the buffer state and three clip buttons for four slots; the recording
// button sends the record configuration the main window pushes from the same saved
// settings; the close button hides the window and the hidden page stops asking. A game
// brought to the front of the virtual desktop gets the toast with the armed buffer; the
// overlay chord turns it into the panel and back; its clip, recording and invite buttons
// work against the real engine and a Discord stand-in reporting seven friends in the game;
// the page asks once a second while shown and never while hidden.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startSession, waitFor, sleep } = require("./fixture.js");
const { startDiscordPeer } = require("./discord_peer.js");
const { pollsOver, pollsTimed, pollsEnd } = require("./overlay_polls.js");
const { unnamedControls } = require("./page_checks.js");

const chord = (code) => ({ alt: true, ctrl: false, shift: false, code });
const HOTKEYS = {
  clip_bindings: [30, 120, 90, 300].map((secs, i) => ({ chord: chord("F" + (i + 1)), duration_secs: secs })),
  toggle_recording: chord("F9"),
  toggle_overlay: { alt: false, ctrl: false, shift: true, code: "Backquote" },
};
const GAME = "<b>Apex</b> Legends";

const overlayWindow = async (app) => (await app.windows()).find((w) => w.label === "overlay");

test("the overlay card", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;

  await app.invoke("update_hotkey_settings", { settings: HOTKEYS });
  await app.invoke("trigger_overlay_preview", { gameName: GAME });
  await waitFor(async () => (await app.windows()).some((w) => w.label === "overlay" && w.visible), 10000, "the overlay shown");

  const page = await session.open("overlay");
  await waitFor(async () => (await page.textContent("#ov-game-name")) === GAME, 5000, "the game named");
  assert.strictEqual(await page.textContent("#ov-headline"), "Ready to clip • " + GAME);
  assert.strictEqual(await page.textContent("#ov-mode-hint"), "to hide");
  assert.ok(await page.isVisible("#ov-close-btn"));
  assert.deepStrictEqual(await page.$$eval("#ov-clip-binds button span:first-child", (s) => s.map((x) => x.textContent)),
    ["Save last 30s", "Save last 2m", "Save last 90s"]);
  assert.deepStrictEqual(await page.$$eval("#ov-rec-keys kbd", (k) => k.map((x) => x.textContent)), ["ALT", "F9"]);
  assert.strictEqual(await page.$eval("#ov-discord-section", (el) => el.hidden), true, "no friends, no section");
  await page.setViewportSize({ width: 348, height: 456 });
  await session.screenshot(page, "overlay-card");
  assert.deepStrictEqual(await unnamedControls(page, false), [], "an accessibility scan of the card");

  // Saved settings of the main window (same origin), changed while the overlay page is
  // open: a record profile of its own, set in the main page and saved as it saves them (the
  // page saves its whole state again when its boot's capture sources come in, on a busy
  // machine after this write, which a write to the storage alone did not survive).
  const main = await session.open("main");
  await main.evaluate((outputDir) => {
    state.recordProfile = buildRecordProfile({
      recordProfile: { resolution: "P1080", framerate: "Fps30", bitrateMbps: 33, encoder: "AutoHardware" },
    });
    state.outputDir = outputDir;
    savePrefs();
  }, path.join(app.sandbox.root, "clips"));
  await main.reload();
  // The push of the reloaded page, not the first boot's: it carries the seeded rate.
  const pushed = await waitFor(async () => (await app.invocations())
    .filter((e) => e.command === "update_profile_configs" && e.args.recordConfig.bitrate_mbps === 33).pop(),
    10000, "the main page's profile push");
  await main.close();

  // The button's click ends with a refresh once the start has answered, shown or hidden; a start
  // answers late on a busy machine (made 2 s late here), and its refresh then came after the
  // hide below. The refresh is the page's first call after the start's answer.
  await page.evaluate(() => {
    const api = window.__ORVEX__;
    const invoke = api.invoke;
    window.ovTestClick = { answered: false, refreshed: false };
    api.invoke = (command, args) => {
      if (command === "get_overlay_state" && window.ovTestClick.answered) window.ovTestClick.refreshed = true;
      if (command !== "start_direct_recording") return invoke(command, args);
      const late = (settle) => (value) => new Promise((resolve) => setTimeout(resolve, 2000)).then(() => {
        window.ovTestClick.answered = true;
        return settle(value);
      });
      return invoke(command, args).then(late((v) => v), late((e) => Promise.reject(e)));
    };
  });
  await page.click("#ov-rec-btn");
  const start = await waitFor(async () => (await app.invocations()).find((e) => e.command === "start_direct_recording"),
    5000, "the recording start");
  assert.deepStrictEqual(start.args, { config: pushed.args.recordConfig });
  const before = (await app.invocations()).map((e) => e.command);
  assert.ok(before.indexOf("get_replay_status") < before.indexOf("start_direct_recording"));
  await waitFor(() => page.evaluate(() => window.ovTestClick.refreshed), 30000, "the click's refresh");

  await page.click("#ov-close-btn");
  await waitFor(async () => (await app.windows()).some((w) => w.label === "overlay" && !w.visible), 5000, "the overlay hidden");
  await pollsEnd(app, page);
  assert.strictEqual(await pollsOver(app, 3000), 0, "no get_overlay_state while hidden");
  assert.strictEqual(await page.textContent("#ov-game-name"), GAME, "the drawing stays");
  session.check(assert);
});

// Seven friends playing the game and one elsewhere; the first one's name carries markup.
const MARKUP_NAME = '<img src=x onerror="window.__friendRan=1">Mallory';
const FRIENDS = ["Apex Legends", "Apex Legends", "Apex Legends", "Rust", "Apex Legends", "Apex Legends",
  "Apex Legends", "Apex Legends"].map((game, i) => ({
  type: 1,
  user: { id: String(9000 + i), username: "friend" + i, global_name: i === 0 ? MARKUP_NAME : "Friend " + i },
  presence: { status: "online", activity: { name: game } },
}));

// Clicks the element and answers the texts it shows afterwards, until one matches `last`:
// read on the element itself (the card's once-a-second redraw replaces the buttons), or
// with `redrawn` on the one the selector finds now.
function clickAndRead(page, selector, last, redrawn = false) {
  return page.evaluate(([sel, pattern, again]) => new Promise((resolve) => {
    const el = document.querySelector(sel);
    const shown = () => (again ? document.querySelector(sel) : el) || el;
    const seen = [];
    const note = () => {
      const text = shown().textContent;
      if (seen[seen.length - 1] !== text) seen.push(text);
      if (new RegExp(pattern).test(text)) resolve(seen);
    };
    new MutationObserver(note).observe(again ? document.body : el, { childList: true, characterData: true, subtree: true });
    el.click();
    setTimeout(() => resolve(seen), 10000);
  }), [selector, last.source, redrawn]);
}

const listedClips = async (app) => (await app.invoke("list_saved_clips", {})).clips.map((c) => c.file_path);

// The stream codecs ffprobe reads in a file. The bound only ends a hung ffprobe: beside
// other suites on two busy cores one took over 30 s.
function probedCodecs(file) {
  const out = execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name", "-of", "json", file],
    { encoding: "utf8", timeout: 120000 });
  return JSON.parse(out).streams.map((s) => s.codec_name);
}

test("a game brought to the front", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;
  const discord = await startDiscordPeer(app.sandbox.env.XDG_RUNTIME_DIR, {
    user: { id: "42", username: "player" }, relationships: FRIENDS,
  });
  t.after(() => discord.close());

  await app.invoke("update_hotkey_settings", { settings: HOTKEYS });
  await app.invoke("update_overlay_config", {
    config: { enabled: true, auto_arm_buffer: true, corner: "TopRight", toast_duration_secs: 20 },
  });
  await app.invoke("update_discord_config", {
    config: { enabled: true, client_id: "1234567890", access_token: "token", oauth_user: { id: "42", username: "player" } },
  });
  await waitFor(() => overlayWindow(app), 10000, "the overlay window built");
  const page = await session.open("overlay");

  await t.test("the game's toast", async () => {
    const started = await app.control({
      op: "start_process", process: { pid: 4242, image: "C:\\Games\\Apex\\r5apex.exe" },
      windows: [{ title: "Apex Legends", rect: { x: 0, y: 0, width: 1280, height: 720 } }],
    });
    assert.strictEqual(started.ok, true, JSON.stringify(started));
    assert.strictEqual((await app.control({ op: "front", window: "Apex Legends" })).ok, true);
    const shown = await waitFor(async () => {
      const w = await overlayWindow(app);
      return w && w.visible && w;
    }, 20000, "the overlay shown");
    assert.strictEqual(shown.ignore_cursor_events, true, "a toast lets the mouse through");
    await waitFor(async () => (await page.textContent("#ov-game-name")) === "Apex Legends", 5000, "the game named");
    assert.strictEqual(await page.textContent("#ov-headline"), "Ready to clip • Apex Legends");
    assert.match(await page.textContent("#ov-state-text"), /^Buffer \d+s$/);
    assert.strictEqual(await page.textContent("#ov-mode-hint"), "to interact");
    assert.strictEqual(await page.isVisible("#ov-close-btn"), false);
    assert.deepStrictEqual(await page.$$eval("#ov-clip-binds button span:first-child", (s) => s.map((x) => x.textContent)),
      ["Save last 30s", "Save last 2m", "Save last 90s"]);
  });

  await t.test("the overlay chord opens the panel", async () => {
    const pressed = await app.control({ op: "key_chord", keys: ["Shift", "Backquote"] });
    assert.strictEqual(pressed.hook_ran, true);
    await waitFor(async () => (await page.textContent("#ov-mode-hint")) === "to hide", 5000, "the panel");
    assert.ok(await page.isVisible("#ov-close-btn"));
    const w = await overlayWindow(app);
    assert.strictEqual(w.visible, true);
    assert.strictEqual(w.ignore_cursor_events, false, "the panel takes the mouse");
  });

  await t.test("one poll a second while shown", async () => {
    // Never more than one a second. Fewer where the page's thread was held: Chromium skips a
    // beat of an interval timer that a busy thread missed (it keeps the beats' times, never
    // catches up), and a loaded two-core machine held it past a beat twice in four seconds.
    const { polls, least, most } = await pollsTimed(app, 4000);
    assert.ok(polls >= Math.floor(least / 2) && polls <= Math.round(most) + 1,
      `get_overlay_state calls in ${least}-${most} s: ${polls}`);
  });

  await t.test("friends in the game", async () => {
    await waitFor(async () => (await page.$$("#ov-friends-list .ov-friend")).length > 0, 15000, "the friends drawn");
    assert.strictEqual(await page.$eval("#ov-discord-section", (el) => el.hidden), false);
    assert.strictEqual(await page.textContent("#ov-discord-tag"), "Discord • player");
    const names = await page.$$eval("#ov-friends-list .ov-friend-name", (s) => s.map((x) => x.textContent));
    assert.deepStrictEqual(names, [MARKUP_NAME, "Friend 1", "Friend 2", "Friend 4", "Friend 5"]);
    assert.strictEqual(await page.$$eval("#ov-friends-list img", (imgs) => imgs.length), 0, "the name stays text");
    assert.strictEqual(await page.evaluate(() => window.__friendRan), undefined, "nothing in a name runs");
    const texts = await clickAndRead(page, "#ov-friends-list .ov-friend:first-child .ov-invite-btn", /✓/);
    assert.strictEqual(texts.pop(), "✓");
    const observed = await app.control({ op: "observe" });
    assert.ok(observed.urls.includes("discord://-/users/9000"), JSON.stringify(observed.urls));
  });

  await t.test("a clip button saves a listed clip and its result stays on screen across redraws", async () => {
    const texts = await clickAndRead(page, "#ov-clip-binds button:first-child span:first-child", /^Saved|^Buffer not/, true);
    assert.deepStrictEqual(texts, ["Saving clip...", "Saved 30s clip ✓"]);
    const saved = await waitFor(async () => (await app.events()).find((e) => e.event === "replay-saved"),
      10000, "replay-saved");
    // Again, with the card drawn anew the moment the answer shows, from a state record read
    // before the click (what the once-a-second refresh and the one "replay-saved" starts
    // draw, whenever their reads come back): the button drawn then shows the result, and
    // every redraw while the click's note stands shows the note.
    const seen = await page.evaluate(async () => {
      const record = await invokeOverlay("get_overlay_state");
      const render = renderOverlay;
      return new Promise((resolve) => {
        const shown = () => document.querySelector("#ov-clip-binds button:first-child span:first-child");
        const clicked = document.querySelector("#ov-clip-binds button:first-child");
        const key = clicked.dataset.clipKey;
        const drawn = []; // [shown, noted] after each redraw while the click's note stands
        renderOverlay = (r) => {
          render(r);
          if (ovClipNotes.has(key)) drawn.push([shown().textContent, ovClipNotes.get(key).text]);
        };
        const end = (seen) => {
          renderOverlay = render;
          resolve(seen);
        };
        const answered = new MutationObserver(() => {
          if (!/^Saved|^Buffer not/.test(shown().textContent)) return;
          answered.disconnect();
          applyOverlayRecord(record);
          end({ text: shown().textContent, drawn });
        });
        answered.observe(document.getElementById("ov-clip-binds"), { childList: true, characterData: true, subtree: true });
        clicked.click();
        setTimeout(() => end({ text: shown().textContent, unanswered: true }), 10000);
      });
    });
    assert.strictEqual(seen.text, "Saved 30s clip ✓");
    assert.ok(seen.drawn.length > 0 && seen.drawn.every(([shown, noted]) => shown === noted),
      "redrawn with its note: " + JSON.stringify(seen));
    const second = await waitFor(async () => (await app.events()).filter((e) => e.event === "replay-saved")[1],
      10000, "the second replay-saved");
    assert.notStrictEqual(second.payload, saved.payload);
    assert.ok((await listedClips(app)).includes(saved.payload), "the library lists " + saved.payload);
    assert.ok(probedCodecs(saved.payload).includes("h264"));
  });

  await t.test("a press held across the card's redraw still clicks its button", async () => {
    const label = () => page.textContent("#ov-clip-binds button:first-child span:first-child");
    await waitFor(async () => (await label()) === "Save last 30s", 10000, "the button's label back");
    const box = await page.locator("#ov-clip-binds button:first-child").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // Released after the once-a-second refresh has drawn the card again.
    await page.evaluate(() => new Promise((resolve) => {
      const render = renderOverlay;
      renderOverlay = (record) => {
        renderOverlay = render;
        render(record);
        resolve();
      };
    }));
    await page.mouse.up();
    assert.match(await waitFor(async () => {
      const text = await label();
      return text !== "Save last 30s" && text;
    }, 10000, "the save"), /^Saving clip|^Saved 30s clip/);
    await waitFor(async () => (await label()) === "Save last 30s", 10000, "the button's label back");
  });

  await t.test("a result keeps its time on screen when an earlier click's same result ends", async () => {
    // The saves are answered when the test says: the first click's result is due to go
    // 1.2 s after its answer, which comes 0.9 s before the second click's.
    const shown = await page.evaluate(async () => {
      const bridge = window.__ORVEX__;
      const invoke = bridge.invoke;
      const answers = [];
      bridge.invoke = (command, args) => (command === "save_instant_replay"
        ? new Promise((resolve) => answers.push(resolve)) : invoke.call(bridge, command, args));
      const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const button = () => document.querySelector("#ov-clip-binds button:first-child");
      try {
        for (const pause of [900, 600]) {
          button().click();
          await wait(0);
          answers.shift()("C:\\clip.mp4");
          await wait(pause);
        }
        return button().querySelector("span").textContent;
      } finally {
        bridge.invoke = invoke;
      }
    });
    assert.strictEqual(shown, "Saved 30s clip ✓", "the second result, 0.6 s after its answer");
  });

  await t.test("the recording button starts and stops a recording", async () => {
    await page.click("#ov-rec-btn");
    await waitFor(async () => /^REC \d\d:\d\d$/.test(await page.textContent("#ov-state-text")), 10000, "REC shown");
    assert.strictEqual(await page.textContent("#ov-rec-label"), "Stop Recording");
    await sleep(1500); // frames to write
    await page.click("#ov-rec-btn");
    await waitFor(async () => (await app.invocations()).some((e) => e.command === "stop_direct_recording" &&
      e.outcome === "ok"), 15000, "the recording stopped");
    const recording = await waitFor(async () =>
      (await listedClips(app)).find((p) => /^Recording_\d+\.mp4$/.test(path.basename(p))), 10000, "a Recording_ clip listed");
    assert.ok(probedCodecs(recording).includes("h264"));
    await waitFor(async () => (await page.textContent("#ov-rec-label")) === "Start Recording", 5000, "the label back");
  });

  await t.test("the chord again hides the panel and the polling stops", async () => {
    await app.control({ op: "key_chord", keys: ["Shift", "Backquote"] });
    await waitFor(async () => !(await overlayWindow(app)).visible, 5000, "the overlay hidden");
    assert.strictEqual((await overlayWindow(app)).ignore_cursor_events, true, "hidden, it lets the mouse through");
    const last = (await app.events()).filter((e) => e.event === "overlay-state").pop().payload;
    assert.strictEqual(last.visible, false);
    assert.strictEqual(last.interactive, false);
    await pollsEnd(app, page);
    assert.strictEqual(await pollsOver(app, 3000), 0, "no get_overlay_state while hidden");
    assert.strictEqual(await page.textContent("#ov-game-name"), "Apex Legends", "the drawing stays");
  });
  session.check(assert);
});
