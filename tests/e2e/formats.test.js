// The page's formats and normalisers, evaluated in the real page as one table.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession } = require("./fixture.js");

// [expression evaluated in the page, expected value]
const CASES = [
  ["fmtBytes(0)", "0.0 MB"],
  ["fmtBytes(-5)", "0.0 MB"],
  ["fmtBytes(1048576 * 1.5)", "1.5 MB"],
  ["fmtBytes(1073741824)", "1.00 GB"],
  ["fmtClock(0)", "00:00:00"],
  ["fmtClock(65.9)", "00:01:05"],
  ["fmtClock(-3)", "00:00:00"],
  ["fmtClock(360000)", "100:00:00"],
  ["fmtShortDur(75)", "1:15"],
  ["fmtShortDur(65.4)", "1:05"],
  ["fmtPrecise(83.25)", "01:23.3"],
  ["fmtPrecise(5)", "00:05.0"],
  ["fmtPrecise(59.96)", "01:00.0"],
  ["fmtPrecise(119.95)", "02:00.0"],
  ["fmtPrecise(3599.99)", "60:00.0"],
  ["safeWebUrl(' https://a.example/p.png ')", "https://a.example/p.png"],
  ["safeWebUrl('javascript:alert(1)')", ""],
  ["safeWebUrl('data:image/png;base64,AA')", ""],
  ["safeWebUrl(7)", ""],
  ["fitToField({maxLength: 3}, 'ab\u{1F600}c')", "ab"],
  ["fitToField({maxLength: 4}, 'ab\u{1F600}c')", "ab\u{1F600}"],
  ["fitToField({maxLength: -1}, 'abc')", "abc"],
  ["fmtRelDate(undefined)", "On Device"],
  ["fmtRelDate(Date.now() - 59000)", "Just now"],
  ["fmtRelDate(Date.now() - 3599000)", "59m ago"],
  ["fmtRelDate(Date.now() - 7200000)", "2h ago"],
  ["chordParts({ctrl: true, alt: true, shift: true, code: 'KeyA'})", ["CTRL", "ALT", "SHIFT", "A"]],
  ["chordParts({code: 'Backquote'})", ["`"]],
  ["chordParts({code: 'Digit5'})", ["5"]],
  ["chordParts({alt: true, code: 'F10'})", ["ALT", "F10"]],
  ["chordText({shift: true, code: 'Backslash'})", "SHIFT + \\"],
  ["fmtDurTag(120)", "2m"],
  ["fmtDurTag(90)", "90s"],
  ["fmtDurTag(30)", "30s"],
  ["hexToRgba('#09090b', 72)", "rgba(9, 9, 11, 0.72)"],
  ["hexToRgba('', 150)", "rgba(9, 9, 11, 1.00)"],
  ["hexToRgba('#abc', 'x')", "rgba(170, 187, 204, 0.00)"],
  ["hexToRgba('#12', 50)", "rgba(18, 0, 0, 0.50)"],
  ["normalizeHex6('ABC')", "#aabbcc"],
  ["normalizeHex6('#12345')", "#f4f4f5"],
  ["normalizeHex6('zz', '#000000')", "#000000"],
  ["normalizeAudioConfig({bitrate_kbps: 96, mic_volume: '0.5', extra: 1})",
    { desktop_enabled: true, desktop_device_id: "default", desktop_volume: 1, mic_enabled: true, mic_device_id: "default",
      mic_volume: 1, discord_enabled: false, discord_process: "auto", discord_volume: 1, game_enabled: false,
      game_process: "auto", game_volume: 1, bitrate_kbps: 192, extra: 1 }],
  ["buildAudioCapturePayload({desktop_volume: 2.5, mic_volume: -1, mic_device_id: '', game_process: 'x.exe'})",
    { desktop_enabled: true, desktop_device_id: null, desktop_volume: 2, mic_enabled: true, mic_device_id: null,
      mic_volume: 0, discord_enabled: false, discord_process: null, discord_volume: 1, game_enabled: false,
      game_process: "x.exe", game_volume: 1, bitrate_kbps: 192 }],
  ["normalizeCaptureTargetConfig({captureMode: 'active_game', monitorIndex: '2'}, null)",
    { captureMode: "active_game", monitorIndex: -1, windowTitle: "", windowLabel: "" }],
  ["normalizeCaptureTargetConfig(null, {type: 'PrimaryMonitor'})",
    { captureMode: "entire_screen", monitorIndex: -1, windowTitle: "", windowLabel: "" }],
  ["resolveProfileCaptureTarget({captureMode: 'specific_window', windowTitle: '  '}, [])", { type: "PrimaryMonitor" }],
  ["resolveProfileCaptureTarget({captureMode: 'specific_window', windowTitle: ''}, [{title: 'First'}])",
    { type: "WindowByTitle", value: "First" }],
  ["summarizeProfileCaptureTarget({captureMode: 'specific_window', windowLabel: 'a'.repeat(30)}, false)", "a".repeat(24) + "…"],
  ["summarizeProfileCaptureTarget({captureMode: 'entire_screen', monitorIndex: 1}, true)", "Entire Screen (Monitor 2)"],
  ["formatWindowProcessOptions([{title: 'A', process_name: 'Game.exe'}, {title: 'B', process_name: 'game.exe'}, {title: ''}]).map((c) => c.label)",
    ["game.exe", "game.exe (2)", "window"]],
  ["normalizeOverlayConfig({corner: 'TopLeft', enabled: 'yes', toast_duration_secs: -1})",
    { enabled: true, auto_arm_buffer: true, corner: "TopLeft", toast_duration_secs: 6 }],
  ["normalizeDiscordConfig({access_token: 'secret', client_id: 7, oauth_user: []}).access_token", ""],
  ["clampStep(93, 30, 180, 5)", 95],
  ["clampStep(1000, 30, 180, 5)", 180],
  ["summarizeAudioChannels({}, true)", "Muted (No Audio)"],
  ["summarizeAudioChannels({mic_enabled: true, game_enabled: true}, false)", "Mic, Game"],
];

test("formats and normalisers", async () => {
  const session = await startSession();
  try {
    const page = await session.open();
    const actual = await page.evaluate((exprs) => exprs.map((e) => (0, eval)(e)), CASES.map(([e]) => e));
    assert.deepStrictEqual(CASES.map(([e], i) => [e, actual[i]]), CASES);
    session.check(assert);
  } finally {
    await session.close();
  }
});
