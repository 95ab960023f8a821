// The main page's boot against the real application: the pushes of the saved settings
// (empty storage, a restart, older documents), the Discord push and the status poll.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");

const DEFAULT_AUDIO = {
  desktop_enabled: true, desktop_device_id: null, desktop_volume: 1, mic_enabled: true, mic_device_id: null,
  mic_volume: 1, discord_enabled: false, discord_process: null, discord_volume: 1, game_enabled: false,
  game_process: null, game_volume: 1, bitrate_kbps: 192,
};

function config(bitrate, buffer) {
  return {
    resolution: "Native", framerate: "Fps60", bitrate_mbps: bitrate, buffer_duration_secs: buffer,
    preferred_encoder: "AutoHardware", target: { type: "PrimaryMonitor" }, output_directory: null, audio: DEFAULT_AUDIO,
  };
}

const EMPTY_STORAGE_PUSHES = [
  ["update_hotkey_settings", {
    settings: {
      clip_bindings: [
        { chord: { alt: true, ctrl: false, shift: false, code: "F10" }, duration_secs: 30 },
        { chord: { alt: false, ctrl: false, shift: true, code: "KeyM" }, duration_secs: 120 },
      ],
      toggle_recording: { alt: true, ctrl: false, shift: false, code: "F9" },
      toggle_overlay: { alt: false, ctrl: false, shift: true, code: "Backquote" },
    },
  }],
  ["update_overlay_config", { config: { enabled: true, auto_arm_buffer: true, corner: "TopRight", toast_duration_secs: 6 } }],
  ["set_clip_sound_enabled", { enabled: true }],
  ["update_profile_configs", { clipConfig: config(20, 120), recordConfig: config(25, 180) }],
  ["update_discord_config", {
    config: {
      enabled: true, client_id: "", access_token: "", oauth_user: null, rpc_enabled: true, rpc_show_game: true,
      rpc_show_specs: true, rpc_show_elapsed: true, rpc_show_idle: true, squad: [],
    },
  }],
];

const PUSHED = EMPTY_STORAGE_PUSHES.map(([command]) => command);

// The entries of the log from `from` on, once `ready` holds for them.
async function logFrom(app, from, ready, what) {
  return waitFor(async () => {
    const entries = (await app.invocations()).slice(from);
    return ready(entries) ? entries : null;
  }, 10000, what);
}

const lastOf = (entries, command) => entries.filter((e) => e.command === command).pop();

test("the main page boots", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;

  await t.test("the harness's requests never reuse a connection the program may have closed", async () => {
    const first = await app.get("/test/windows");
    const second = await app.get("/test/windows");
    assert.deepStrictEqual([first.status, first.reused, second.status, second.reused], [200, false, 200, false]);
  });

  await t.test("empty storage: the pushes in order with their payloads, then Discord, then a poll each second", async () => {
    const page = await session.open();
    const log = await logFrom(app, 0, (e) => e.filter((x) => x.command === "get_replay_status").length >= 3,
      "three status polls");
    const pushes = log.filter((e) => PUSHED.includes(e.command));
    assert.deepStrictEqual(pushes.map((e) => [e.command, e.args]), EMPTY_STORAGE_PUSHES);
    assert.ok(pushes.every((e) => e.window === "main"));
    const discord = pushes[4];
    const sync = log.find((e) => e.command === "sync_discord_ipc");
    if (discord.outcome === "ok") {
      assert.ok(sync && sync.called > discord.answered, "sync_discord_ipc follows the answer of update_discord_config");
    } else {
      assert.strictEqual(sync, undefined, "a refused Discord push is not followed by a reconnect");
    }
    assert.strictEqual(await page.textContent("#top-status-label"), "Idle");
    await session.screenshot(page, "shell-idle");
    session.check(assert);
  });

  await t.test("a restart on the same port keeps the settings", async () => {
    const page = session.context.pages()[0];
    await page.click(".rail-btn[data-tab=settings]");
    await page.click("label:has(#set-sound)");
    await waitFor(async () => lastOf(await app.invocations(), "set_clip_sound_enabled").args.enabled === false);
    await session.restart();
    await session.open();
    const log = await logFrom(app, 0, (e) => e.some((x) => x.command === "update_profile_configs"), "the boot pushes");
    assert.deepStrictEqual(lastOf(log, "set_clip_sound_enabled").args, { enabled: false });
    session.check(assert);
  });
});
