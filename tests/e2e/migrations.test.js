// Stored documents of older versions and damaged ones, seeded into the page's storage:
// what the boot then pushes to the back end.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");

const clip = (a) => a.clipConfig;
const record = (a) => a.recordConfig;

// seed: the stored "replay_prefs_v3" (a text is stored as it is); then what one pushed
// command's arguments hold, or (`inPage`) what the page made of it once booted.
const CASES = [
  { name: "legacy resolution without the user's choice", seed: { resolution: "P1440" },
    command: "update_profile_configs", pick: (a) => [clip(a).resolution, record(a).resolution], want: ["Native", "Native"] },
  { name: "legacy resolution the user chose", seed: { resolution: "P1440", userChoseRes: true },
    command: "update_profile_configs", pick: (a) => [clip(a).resolution, record(a).resolution], want: ["P1440", "P1440"] },
  { name: "legacy window target", seed: { clipProfile: {}, target: { type: "WindowByTitle", value: "Game" } },
    command: "update_profile_configs", pick: (a) => clip(a).target, want: { type: "WindowByTitle", value: "Game" } },
  { name: "legacy monitor target", seed: { target: { type: "MonitorByIndex", value: 1 } },
    command: "update_profile_configs", pick: (a) => [clip(a).target, record(a).target],
    want: [{ type: "MonitorByIndex", value: 1 }, { type: "MonitorByIndex", value: 1 }] },
  { name: "a zero bit rate falls through to the legacy one", seed: { clipProfile: { bitrateMbps: 0 }, bitrateMbps: 30 },
    command: "update_profile_configs", pick: (a) => [clip(a).bitrate_mbps, record(a).bitrate_mbps], want: [30, 30] },
  { name: "a zero bit rate without a legacy one takes the defaults", seed: { clipProfile: { bitrateMbps: 0 } },
    command: "update_profile_configs", pick: (a) => [clip(a).bitrate_mbps, record(a).bitrate_mbps], want: [20, 25] },
  { name: "bit rate and buffer clamped to their ranges", seed: { clipProfile: { bitrateMbps: 99, bufferSecs: 17 } },
    command: "update_profile_configs", pick: (a) => [clip(a).bitrate_mbps, clip(a).buffer_duration_secs], want: [50, 30] },
  { name: "buffer put on its 5 s steps", seed: { bufferSecs: 93, bitrateMbps: 2 },
    command: "update_profile_configs", pick: (a) => [clip(a).buffer_duration_secs, clip(a).bitrate_mbps], want: [95, 5] },
  { name: "audio bit rate and a text volume", seed: { clipProfile: { audio: { bitrate_kbps: 96, mic_volume: "0.5", desktop_volume: 2.5 } } },
    command: "update_profile_configs", pick: (a) => [clip(a).audio.bitrate_kbps, clip(a).audio.mic_volume, clip(a).audio.desktop_volume],
    want: [192, 1, 2] },
  { name: "four clip slots keep three, a malformed one is dropped",
    seed: { hotkeys: { clip_bindings: [
      { chord: { alt: true, code: "F1" }, duration_secs: 15 }, { chord: { code: 5 }, duration_secs: 30 },
      { chord: { shift: true, code: "F2" }, duration_secs: 30 }, { chord: { code: "F3" }, duration_secs: 60 },
      { chord: { code: "F4" }, duration_secs: 90 }] } },
    command: "update_hotkey_settings", pick: (a) => a.settings.clip_bindings.map((s) => s.chord.code), want: ["F1", "F2", "F3"] },
  { name: "an empty slot list gives the defaults back", seed: { hotkeys: { clip_bindings: [] } },
    command: "update_hotkey_settings", pick: (a) => a.settings.clip_bindings.map((s) => s.duration_secs), want: [30, 120] },
  { name: "a malformed toggle chord gives its default",
    seed: { hotkeys: { clip_bindings: [{ chord: { code: "F1" }, duration_secs: 15 }], toggle_recording: { code: "" } } },
    command: "update_hotkey_settings", pick: (a) => a.settings.toggle_recording, want: { alt: true, ctrl: false, shift: false, code: "F9" } },
  { name: "an overlay record normalised key by key", seed: { overlayCfg: { enabled: false, corner: "Middle", toast_duration_secs: "6" } },
    command: "update_overlay_config", pick: (a) => a.config,
    want: { enabled: false, auto_arm_buffer: true, corner: "TopRight", toast_duration_secs: 6 } },
  { name: "scene layers repaired: unknown type, non-object config, audio volume and mute, flags",
    seed: { sceneSources: [
      { id: "a", type: "hologram", name: "Old", visible: false, config: { monitorIndex: 1 }, transform: { x: 5, y: 5, w: 50, h: 50 } },
      { id: "b", type: "text_gdi", name: "Tag", config: "bold", locked: 1 },
      { id: "c", type: "audio_input", name: "Mic", config: { deviceId: "x", volume: "50", muted: "yes" } },
      null,
    ], selectedSourceId: "b" },
    // (the stage may give the other layers their default rectangles)
    inPage: () => [state.sceneSources.map(({ transform, ...rest }) => rest), state.sceneSources[0].transform, state.selectedSourceId],
    want: [[
      { id: "a", type: "display_capture", name: "Old", visible: false, locked: false, config: { monitorIndex: 1 } },
      { id: "b", type: "text_gdi", name: "Tag", visible: true, locked: true, config: { monitorMode: "primary", monitorIndex: 0 } },
      { id: "c", type: "audio_input", name: "Mic", visible: true, locked: false, config: { deviceId: "x", volume: 100, muted: false } },
    ], { x: 5, y: 5, w: 50, h: 50 }, "b"] },
  { name: "an empty scene gives the four default layers, the display selected", seed: { sceneSources: [] },
    inPage: () => [state.sceneSources.map((s) => [s.id, s.visible]), state.selectedSourceId],
    want: [[["src_default_audio_in", true], ["src_default_audio_out", true], ["src_default_game", false],
      ["src_default_display", true]], "src_default_display"] },
  { name: "a document that does not parse", seed: "{not json",
    command: "update_profile_configs", pick: (a) => [clip(a).bitrate_mbps, clip(a).buffer_duration_secs], want: [20, 120] },
  { name: "an old Discord token is pushed once; the friends list is dropped",
    seed: { discordCfg: { access_token: "old-token", squad: [{ user_id: "1" }], rpc_show_idle: false } },
    command: "update_discord_config", pick: (a) => [a.config.access_token, a.config.squad, a.config.rpc_show_idle],
    want: ["old-token", [], false] },
];

test("stored preferences reach the back end normalised", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const page = await session.open();
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const from = (await session.app.invocations()).length;
      // The page being left may still save its own state (a late answer redraws the scene):
      // it saves nothing more once the seed is in.
      await page.evaluate((seed) => {
        savePrefs = () => {};
        localStorage.setItem("replay_prefs_v3", typeof seed === "string" ? seed : JSON.stringify(seed));
      }, c.seed);
      await page.reload();
      if (c.inPage) {
        await page.waitForFunction(() => document.readyState === "complete");
        assert.deepStrictEqual(await page.evaluate(c.inPage), c.want);
        return;
      }
      const entry = await waitFor(async () => (await session.app.invocations()).slice(from).find((e) => e.command === c.command),
        10000, c.command);
      assert.deepStrictEqual(c.pick(entry.args), c.want);
    });
  }
  await t.test("the token is gone from storage once pushed", async () => {
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("replay_prefs_v3")).discordCfg.access_token);
    assert.strictEqual(stored, "");
  });
  session.check(assert);
});
