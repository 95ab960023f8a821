// The editor's compositor against the real application in headless Chromium: the colour
// filter, the curves, the frame state (transitions, cut transitions, gains, the one
// width-based unit at 16:9, 9:16 and 1:1) as one table evaluated in the page; the drawing
// filter applied to a graded frame of a real clip (the probe the WebKitGTK smoke shares);
// and, with the workspace on the page, the stage preview at each aspect, the text element's box
// (its handles and hit area) holding its text, a text layer's look and static style on the
// stage and in a rendered frame as one table, playback's stop before the trim end, the skip of
// a removed segment, the transport's speaker-only mute, and a picture on the stage throughout
// aspect changes and seeks
// (ffmpeg-made clips in the clips folder, the http host, the real back end).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");
const FRAME_PROBE = fs.readFileSync(path.join(__dirname, "../support/editor_frame_probe.js"), "utf8");
const STAGE_STEPS = JSON.parse(fs.readFileSync(path.join(__dirname, "../support/editor_stage_steps.json"), "utf8"));

// A 10 s H.264 clip with sound, made once and checked with ffprobe.
const CLIP = "Clip_10s_" + Date.now() + ".mp4";
const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edcomp-"));
  const out = path.join(dir, CLIP);
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
    "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-g", "15", "-c:a", "aac", "-shortest", "-y", out]);
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration:stream=codec_type",
    "-of", "json", out]).toString());
  assert.deepStrictEqual(probe.streams.map((s) => s.codec_type).sort(), ["audio", "video"]);
  assert.ok(Math.abs(Number(probe.format.duration) - 10) < 0.2, "a 10 s clip");
  return out;
})();

// The red, green and blue clip of the stage's steps.
const COLOURS = "Colours_" + Date.now() + ".mp4";
const colours = (() => {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edcomp-")), COLOURS);
  execFileSync("ffmpeg", ["-v", "error", "-y"].concat(STAGE_STEPS.clip, [out]));
  return out;
})();

// What a picture of the band of the stage area from 3/10 to 6/10 of its width and 2/5 to 3/5
// of its height shows (as pages_smoke_test.cpp reads the screen in WebKitGTK): of the area's
// middle fifth, the shares of pixels that are black and that are pure red, green or blue; and
// whether the stage shows at 16:9 (the band's left edge, inside a 16:9 stage but left of a 9:16
// one, has picture). `rgb` holds the picture's pixels, three bytes each.
function stageSeen(rgb, width, height) {
  const colour = (i) => {
    const c = [rgb[i], rgb[i + 1], rgb[i + 2]];
    const most = c.indexOf(Math.max(...c));
    const pure = c[most] >= 120 && c[(most + 1) % 3] < 80 && c[(most + 2) % 3] < 80;
    return { black: c[most] < 40, pure: pure ? most : -1 };
  };
  const seen = { black: 0, rgb: [0, 0, 0], wide: false };
  let n = 0;
  for (let y = 0; y < height; y++) {
    for (let x = Math.floor(width / 3); x < width; x++, n++) {
      const c = colour((y * width + x) * 3);
      if (c.black) seen.black++;
      if (c.pure >= 0) seen.rgb[c.pure]++;
    }
  }
  seen.black /= n;
  seen.rgb = seen.rgb.map((k) => k / n);
  const edge = colour(Math.floor(height / 2) * width * 3);
  seen.wide = !edge.black && edge.pure >= 0;
  return seen;
}

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");

// Each case: [what, expression evaluated in the page, expected value]. Numbers compare to
// 1e-9 (and objects member by member).
const PURE = [
  ["blank grade", "computeEditorFilterString(createBlank())", ""],
  ["every grade control", "computeEditorFilterString(withAdjust({bright: 10, contrast: -20, sat: 50, temp: 19, tint: 10, blur: 2}))",
    "brightness(1.100) contrast(0.800) saturate(1.500) sepia(0.200) hue-rotate(11.0deg) blur(2.0px)"],
  ["cold temperature turns the hue", "computeEditorFilterString(withAdjust({temp: -20}))", "hue-rotate(-11.0deg)"],
  ["highlights and shadows cancel in brightness", "computeEditorFilterString(withAdjust({highlights: 28, shadows: 36}))",
    "contrast(1.138)"],
  ["sepia is capped", "computeEditorFilterString(withAdjust({temp: 90}))", "sepia(0.650)"],
  ["floors", "computeEditorFilterString(withAdjust({bright: -50, highlights: -50, shadows: 50, contrast: -90, sat: -150}))",
    "brightness(0.200) contrast(0.292) saturate(0.000)"],
  ["tiny changes are left out", "computeEditorFilterString(withAdjust({bright: 0.4, blur: 0.05, tint: 0.4}))", ""],
  ["look at strength 0", "computeEditorFilterString(withLook('cinematic', 0))", ""],
  ["look at strength 2", "computeEditorFilterString(withLook('cinematic', 2))", "contrast(1.16) saturate(0.88) sepia(0.14)"],
  ["look at strength 100", "computeEditorFilterString(withLook('cinematic', 100))", "contrast(1.16) saturate(0.88) sepia(0.14)"],
  ["look after the grade", "computeEditorFilterString(Object.assign(withLook('noir', 80), {adjust: {sat: 10}}))",
    "saturate(1.100) grayscale(1) contrast(1.28) brightness(0.96)"],
  ["unknown look", "computeEditorFilterString(withLook('sparkle', 80))", ""],
  ["bloom at 100", "computeEditorFilterString(withEffect('bloom', 100))", "brightness(1.25) contrast(1.13)"],
  ["bloom at 0", "computeEditorFilterString(withEffect('bloom', 0))", ""],
  ["bloom without intensity", "computeEditorFilterString({effect: {type: 'bloom'}})", "brightness(1.15) contrast(1.07)"],

  ["zoom leaving halfway", "evaluateTransitionOrAnimEffect('zoom', 0.5, true)",
    { opacity: 0.7, scaleMul: 1.225, txPct: 0, tyPct: 0, rotDeg: 0, extraBlur: 0, flashOverlay: null }],
  ["zoom_in entering at 0", "evaluateTransitionOrAnimEffect('zoom_in', 0, false)",
    { opacity: 0, scaleMul: 0.65, txPct: 0, tyPct: 0, rotDeg: 0, extraBlur: 0, flashOverlay: null }],
  ["slide_left leaving", "pick(evaluateTransitionOrAnimEffect('slide_left', 0.2, true), 'txPct', 'opacity')",
    { txPct: -36, opacity: 0.3 }],
  ["slide_right entering", "pick(evaluateTransitionOrAnimEffect('slide_right', 0.2, false), 'txPct')", { txPct: -36 }],
  ["fade_black", "evaluateTransitionOrAnimEffect('fade_black', 0.25, false).flashOverlay", { color: "#000000", alpha: 0.75 }],
  ["flash", "evaluateTransitionOrAnimEffect('flash', 0, true).flashOverlay", { color: "#ffffff", alpha: 0.92 }],
  ["spin", "pick(evaluateTransitionOrAnimEffect('spin', 0.5, false), 'rotDeg', 'scaleMul', 'opacity')",
    { rotDeg: -14, scaleMul: 0.89, opacity: 0.75 }],
  ["blur_cut", "pick(evaluateTransitionOrAnimEffect('blur_cut', 0.5, false), 'extraBlur', 'opacity')",
    { extraBlur: 7, opacity: 0.65 }],
  ["glitch_cut", "pick(evaluateTransitionOrAnimEffect('glitch_cut', 0.5, false), 'txPct', 'extraBlur', 'opacity')",
    { txPct: Math.sin(24) * 0.5 * 6, extraBlur: 2, opacity: 1 }],
  ["progress is clamped", "evaluateTransitionOrAnimEffect('dissolve', 7, false).opacity", 1],
  ["unknown kind is neutral", "evaluateTransitionOrAnimEffect('wobble', 0.3, false)",
    { opacity: 1, scaleMul: 1, txPct: 0, tyPct: 0, rotDeg: 0, extraBlur: 0, flashOverlay: null }],

  ["a 0.1 s intro acts as 0.15 s", "frame({transition: {inType: 'fade', outType: 'none', duration: 0.1}}, 2.075).opacity", 0.5],
  ["a 0 s intro acts as 0.6 s", "frame({transition: {inType: 'fade', outType: 'none', duration: 0}}, 2.3).opacity", 0.5],
  ["outro near the trim end", "frame({transition: {inType: 'none', outType: 'dissolve', duration: 1}}, 7.75).opacity", 0.25],
  ["opacity of the transform multiplies", "frame({transform: {opacity: 50}, animation: {inType: 'fade', duration: 1}}, 2.5).opacity",
    0.25],
  ["a 0.2 s cut acts 0.1 s before", "frame({cutTransitions: {'5': {type: 'dissolve', duration: 0.2}}}, 4.95).opacity", 0.5],
  ["and 0.1 s after", "frame({cutTransitions: {'5': {type: 'dissolve', duration: 0.2}}}, 5.11).opacity", 1],
  ["a 0.1 s cut keeps a 0.1 s half-width", "frame({cutTransitions: {'5': {type: 'dissolve', duration: 0.1}}}, 5.09).opacity", 0.9],
  ["a cut leaves before its time", "frame({cutTransitions: {'5': {type: 'zoom_in', duration: 1}}}, 4.75).scaleMul", 1.225],
  ["a cut without type", "frame({cutTransitions: {'5': {duration: 1}, '6': {type: 'none'}}}, 5).opacity", 1],
  ["a cut at 3.5 by its name", "frame({cutTransitions: {'3.5': {type: 'fade_black', duration: 1}}}, 3.6).overlay",
    { color: "#000000", alpha: 0.8 }],
  ["the greater overlay shows", "frame({transition: {inType: 'fade_black', outType: 'none', duration: 1}, " +
    "cutTransitions: {'2.2': {type: 'flash_white', duration: 1}}}, 2.25).overlay", { color: "#ffffff", alpha: 0.92 * 0.9 }],
  ["ken burns over the clip", "frame({animation: {comboType: 'ken_burns'}}, 5).scaleMul", 1 + 0.14 * 3 / 6],
  ["rock", "frame({animation: {comboType: 'rock'}}, 2.5).rotDelta", 2.6 * Math.sin(1.6)],
  ["camera shake on source time", "pick(frame({effect: {type: 'shake', intensity: 50}}, 3), 'txPct', 'tyPct')",
    { txPct: 0.9 * Math.sin(123), tyPct: 0.9 * Math.cos(99) }],
  ["camera shake at 0 is off", "frame({effect: {type: 'shake', intensity: 0}}, 3).txPct", 0],
  ["fade-in 2 s, 0.5 s in: a quarter", "frame({audio: {volume: 100, fadeIn: 2}}, 2.5).audioGain", 0.25],
  ["fade-out", "frame({audio: {volume: 80, fadeOut: 1}}, 7.5).audioGain", 0.4],
  ["volume 200", "frame({audio: {volume: 200}}, 5).audioGain", 2],
  ["volume is capped at 2", "frame({audio: {volume: 900}}, 5).audioGain", 2],
  ["muted", "frame({audio: {volume: 100, muted: true}}, 5).audioGain", 0],
  ["no trim: the duration", "computeFrameCompositorState({duration: 4, transition: {outType: 'fade', duration: 1}}, 3.5).opacity", 0.5],

  // The one unit, width ÷ 640, for the project's offsets at any frame.
  ["16:9 unit", "pick(computeFrameCompositorState(offsets(), 5, {width: 1280, height: 720}), 'unit', 'offsetX', 'offsetY')",
    { unit: 2, offsetX: 128, offsetY: 64 }],
  ["9:16 unit", "pick(computeFrameCompositorState(offsets(), 5, {width: 720, height: 1280}), 'unit', 'offsetX', 'offsetY')",
    { unit: 1.125, offsetX: 72, offsetY: 36 }],
  ["1:1 unit", "pick(computeFrameCompositorState(offsets(), 5, {width: 1080, height: 1080}), 'unit', 'offsetX', 'offsetY')",
    { unit: 1.6875, offsetX: 108, offsetY: 54 }],
  ["curve offsets in frame percent", "pick(computeFrameCompositorState(Object.assign(offsets(), {transition: " +
    "{inType: 'slide_up', duration: 1}}), 2.5, {width: 720, height: 1280}), 'offsetX', 'offsetY')",
    { offsetX: 72, offsetY: 36 + 0.2 * 1280 }],
];

// A text layer's look at moments of each animation: [what, layer (start 1, end 5 unless
// given), time, expected {opacity, scale, shift in units (the frame's width ÷ 640), text as
// shown}]. The stage and a rendered frame must both show it.
const LOOK = (anim, over = {}) => Object.assign({ id: "txt_look", text: "GG WP", start: 1, end: 5, x: 40, y: 30,
  fontSize: 30, anim }, over);
const TEXT_LOOKS = [
  ["fade at its start", LOOK("fade"), 1, { opacity: 0, scale: 1, shift: 0, text: "GG WP" }],
  ["fade halfway in", LOOK("fade"), 1.225, { opacity: 0.5, scale: 1, shift: 0, text: "GG WP" }],
  ["fade settled", LOOK("fade"), 3, { opacity: 1, scale: 1, shift: 0, text: "GG WP" }],
  ["fade leaving", LOOK("fade"), 4.91, { opacity: 0.2, scale: 1, shift: 0, text: "GG WP" }],
  ["a 0.4 s fade animates over 0.15 s", LOOK("fade", { start: 2, end: 2.4 }), 2.075, { opacity: 0.5, scale: 1, shift: 0, text: "GG WP" }],
  ["pop at its start", LOOK("pop"), 1, { opacity: 0, scale: 0.65, shift: 0, text: "GG WP" }],
  ["pop halfway", LOOK("pop"), 1.225, { opacity: 0.7, scale: 0.825, shift: 0, text: "GG WP" }],
  ["pop leaving", LOOK("pop"), 4.91, { opacity: 0.2, scale: 1, shift: 0, text: "GG WP" }],
  ["slide up at its start", LOOK("slideUp"), 1, { opacity: 0, scale: 1, shift: 24, text: "GG WP" }],
  ["slide up halfway", LOOK("slideUp"), 1.225, { opacity: 0.7, scale: 1, shift: 12, text: "GG WP" }],
  ["slide up settled", LOOK("slideUp"), 3, { opacity: 1, scale: 1, shift: 0, text: "GG WP" }],
  // Upper case applies to the characters the typewriter shows ("ß" becomes "SS" only once shown).
  ["typewriter's first character", LOOK("typewriter", { text: "straße", uppercase: true }), 1, { opacity: 1, scale: 1, shift: 0, text: "S" }],
  ["typewriter halfway", LOOK("typewriter", { text: "straße", uppercase: true }), 1.75, { opacity: 1, scale: 1, shift: 0, text: "STR" }],
  ["typewriter past ß", LOOK("typewriter", { text: "straße", uppercase: true }), 2.25, { opacity: 1, scale: 1, shift: 0, text: "STRASS" }],
  ["typewriter done", LOOK("typewriter", { text: "straße", uppercase: true }), 5, { opacity: 1, scale: 1, shift: 0, text: "STRASSE" }],
  ["no animation, two lines", LOOK("none", { text: "GG\nWP" }), 1, { opacity: 1, scale: 1, shift: 0, text: "GG\nWP" }],
  // The static style too: a large text with a symbol, ideographs and an emoji, italic on a
  // backdrop; a light weight without a shadow in another family; a line too long for the frame.
  ["72 px, symbol, ideographs, emoji, backdrop", LOOK("none", { text: "ICE SHOT ✓ 日本 🎯", fontSize: 72, italic: true,
    bgOpacity: 60, bgColor: "#203040", bgRadius: 10 }), 3, { opacity: 1, scale: 1, shift: 0, text: "ICE SHOT ✓ 日本 🎯", wraps: true }],
  ["light, serif, no shadow", LOOK("none", { text: "Round 3", bold: false, shadow: false, color: "#ffcc00",
    fontFamily: "Georgia, \"Times New Roman\", serif" }), 3, { opacity: 1, scale: 1, shift: 0, text: "Round 3" }],
  ["a line wider than the frame wraps at its spaces", LOOK("none", { text: "ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT",
    fontSize: 48 }), 3, { opacity: 1, scale: 1, shift: 0, text: "ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT", wraps: true }],
];

// Helpers the table's expressions use, installed in the page.
function installHelpers() {
  const blank = () => ({ trimIn: 2, trimOut: 8, duration: 10, adjust: {}, filter: { type: "none", strength: 80 },
    effect: { type: "none", intensity: 60 }, transform: { opacity: 100 }, audio: { volume: 100 },
    animation: { inType: "none", outType: "none", comboType: "none", duration: 0.6 },
    transition: { inType: "none", outType: "none", duration: 0.6 }, cutTransitions: {}, textLayers: [] });
  window.createBlank = blank;
  window.withAdjust = (adjust) => Object.assign(blank(), { adjust });
  window.withLook = (type, strength) => Object.assign(blank(), { filter: { type, strength } });
  window.withEffect = (type, intensity) => Object.assign(blank(), { effect: { type, intensity } });
  window.frame = (over, t) => computeFrameCompositorState(Object.assign(blank(), over), t);
  window.offsets = () => Object.assign(blank(), { transform: { x: 64, y: 32, opacity: 100 } });
  window.pick = (o, ...keys) => Object.fromEntries(keys.map((k) => [k, o[k]]));
}

// What the probe must show in every engine: the filter detected, the noir look taking the
// colour out of the graded centre (the plain one is colourful), the vignette darkening the
// corner against the centre, and the text changing its box.
function assertGradedFrame(probe) {
  const facts = JSON.stringify(probe);
  assert.strictEqual(probe.filterWorks, true, "the drawing filter is detected by drawing: " + facts);
  assert.ok(probe.plain.spread > 40, facts);
  assert.ok(probe.graded.spread < 4, facts);
  assert.ok(probe.graded.corner / probe.graded.centre < 0.7 * (probe.plain.corner / probe.plain.centre), facts);
  assert.ok(probe.text > 20, facts);
}

function near(actual, expected, what) {
  if (typeof expected === "number") {
    assert.ok(typeof actual === "number" && Math.abs(actual - expected) < 1e-9, what + ": " + actual + " ≠ " + expected);
  } else if (expected && typeof expected === "object") {
    assert.ok(actual && typeof actual === "object", what + ": " + JSON.stringify(actual));
    assert.deepStrictEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), what);
    for (const key of Object.keys(expected)) near(actual[key], expected[key], what + "." + key);
  } else {
    assert.strictEqual(actual, expected, what);
  }
}

test("the editor's compositor", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  fs.mkdirSync(clipsFolder(session), { recursive: true });
  fs.copyFileSync(made, path.join(clipsFolder(session), CLIP));
  const page = await session.open();

  await t.test("filters, curves, frame states and the one unit, as a table", async () => {
    await page.evaluate(installHelpers);
    const results = await page.evaluate((cases) => cases.map(([, expr]) => {
      try { return { value: (0, eval)(expr) }; } catch (e) { return { error: String(e) }; }
    }), PURE);
    PURE.forEach(([what, , expected], i) => {
      assert.ok(!results[i].error, what + ": " + results[i].error);
      near(results[i].value, expected, what);
    });
    const catalogues = await page.evaluate(() => [ED_TRANSITIONS.length, ED_ANIMATIONS.in.length, ED_ANIMATIONS.out.length,
      ED_ANIMATIONS.combo.length, ED_EFFECTS.length, ED_FILTERS.length, ED_FILTERS.find((f) => f.id === "warm_gold").name]);
    assert.deepStrictEqual(catalogues, [10, 9, 8, 5, 8, 8, "Warm Sunset"]);
  });

  await t.test("a graded, vignetted frame with text differs from the ungraded one (the drawing filter applies)", async () => {
    await waitFor(() => page.evaluate(() => (state.clips || []).length > 0), 15000, "the clip listed");
    const probe = await waitFor(async () => {
      const seen = await page.evaluate(FRAME_PROBE);
      return seen.ready ? seen : null;
    }, 30000, "a frame of the clip");
    assertGradedFrame(probe);
    session.check(assert);
  });

  const onStage = (fn, arg) => page.evaluate(fn, arg);
  const seekTo = (t) => onStage(async (to) => {
    const v = document.getElementById("ed-video");
    v.pause();
    if (Math.abs(v.currentTime - to) > 1e-3) {
      await new Promise((resolve) => { v.addEventListener("seeked", resolve, { once: true }); v.currentTime = to; });
    }
  }, t);
  const setProject = (over) => onStage((o) => {
    Object.assign(state.edProject, o);
    renderEditorTimeline();
    renderEditorFrameAt(document.getElementById("ed-video").currentTime);
  }, over);

  await t.test("the stage at 16:9, 9:16 and 1:1 places and sizes by one unit, the stage's width ÷ 640", async () => {
    await onStage(() => {
      switchTab("editor");
      openClipInEditorWorkspace(state.clips.find((c) => c.file_name.startsWith("Clip_10s_")));
    });
    await waitFor(() => onStage(() => state.edDuration > 9 && document.getElementById("ed-video").readyState >= 2),
      20000, "the clip on the stage");
    const shapes = [];
    for (const aspect of ["16:9", "9:16", "1:1"]) {
      await page.click(".ed-aspect-toggle[data-aspect='" + aspect + "']");
      await onStage(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await setProject({ transform: { scale: 100, x: 64, y: 32, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: "normal" },
        textLayers: [{ id: "txt_unit", text: "Unit", start: 0, end: 10, x: 50, y: 50, fontSize: 40, anim: "slideUp" }] });
      const seen = await onStage(() => {
        const stage = document.getElementById("ed-canvas");
        const el = document.querySelector("#ed-text-stage .ed-stage-text");
        const t = document.getElementById("ed-video").currentTime;
        const box = stage.getBoundingClientRect();
        const st = computeFrameCompositorState(state.edProject, t, { width: box.width, height: box.height });
        return { w: box.width, h: box.height, video: document.getElementById("ed-video").style.transform,
          font: parseFloat(el.style.fontSize), text: el.style.transform, unit: st.unit, t };
      });
      const u = seen.w / 640;
      shapes.push((seen.w / seen.h).toFixed(2));
      assert.strictEqual(seen.unit, u, aspect);
      const what = aspect + ": " + JSON.stringify(seen);
      const offsets = seen.video.match(/^translate\(([-\d.]+)px, ([-\d.]+)px\)/);
      assert.ok(offsets, what);
      assert.ok(Math.abs(offsets[1] - 64 * u) < 0.006 && Math.abs(offsets[2] - 32 * u) < 0.006, what);
      assert.ok(Math.abs(seen.font - 40 * u) < 0.006, what);
      // The slide-up shift at this moment, in units.
      const p = Math.min(1, seen.t / Math.min(0.45, Math.max(0.15, 2.5)));
      const shift = seen.text.match(/translateY\(([-\d.]+)px\)/);
      assert.ok(shift && Math.abs(shift[1] - (1 - p) * 24 * u) < 0.006, what);
    }
    assert.deepStrictEqual(shapes, [(16 / 9).toFixed(2), (9 / 16).toFixed(2), "1.00"]);
    await page.click(".ed-aspect-toggle[data-aspect='16:9']");
  });

  // The outline drawn around the selected layer and the element that takes the pointer are the
  // text element's box: it must hold the text the stage shows.
  await t.test("a text layer's handles and hit area hold the text it shows, as a table", async () => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const cases = [
      ["the default text at 48 px", { text: "Add Text", fontSize: 48 }],
      ["a sentence at 48 px", { text: "Clutch ace in the final round of the match", fontSize: 48 }],
      ["72 px with ideographs and an emoji", { text: "ICE SHOT ✓ 日本 🎯", fontSize: 72 }],
      ["two lines on a backdrop", { text: "GG\nWELL PLAYED", fontSize: 40, bgOpacity: 70 }],
    ];
    const seen = await onStage((list) => list.map(([, over]) => {
      const layer = Object.assign(edWorkNewTextLayer(ED_TEXT_PRESETS[0], 0, 10), over);
      state.edSelectedTextId = layer.id;
      renderEditorStageTextLayers({ textLayers: [layer] }, 1);
      const el = document.querySelector("#ed-text-stage .ed-stage-text");
      const box = el.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = Array.from(range.getClientRects()).filter((r) => r.width > 0);
      const ink = text.reduce((u, r) => ({ left: Math.min(u.left, r.left), top: Math.min(u.top, r.top),
        right: Math.max(u.right, r.right), bottom: Math.max(u.bottom, r.bottom) }),
      { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity });
      // Where the pointer meets each line's middle.
      const hits = text.map((r) => document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el);
      const stage = document.getElementById("ed-canvas").getBoundingClientRect();
      return { box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom }, ink, hits,
        outline: el.style.outline, stageWidth: stage.width };
    }), cases);
    await onStage(() => {
      state.edSelectedTextId = null;
      renderEditorStageTextLayers(state.edProject, document.getElementById("ed-video").currentTime);
    });
    cases.forEach(([what], i) => {
      const { box, ink, hits, outline, stageWidth } = seen[i];
      const facts = what + ": " + JSON.stringify(seen[i]);
      assert.match(outline, /dashed/, facts);
      for (const side of ["left", "top"]) assert.ok(ink[side] >= box[side] - 0.5, side + ": " + facts);
      for (const side of ["right", "bottom"]) assert.ok(ink[side] <= box[side] + 0.5, side + ": " + facts);
      assert.ok(hits.length > 0 && hits.every(Boolean), "every line takes the pointer: " + facts);
      assert.ok(box.right - box.left <= 0.9 * stageWidth + 0.5, "within 90 % of the stage: " + facts);
    });
  });

  await t.test("a text layer's look: the stage and a rendered frame agree, as a table", async () => {
    // The stage's size reaches the compositor at a frame (its ResizeObserver): on a busy
    // machine the stage resized before may not have had one yet.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // A family list as the engine writes it back, its quotation marks left out.
    const families = (list) => list.replace(/"/g, "").split(/\s*,\s*/).join(", ");
    const defaultFamily = await onStage(() => TEXT_FONT_OPTIONS[0].family);
    const seen = await onStage(([cases, familiesSource]) => {
      const families = (0, eval)(familiesSource);
      // The rendered frame's text as drawn: each line with the drawing's alpha, transform, font,
      // colour and shadow, and the backdrop's fill and box; sizes in units (the frame's width ÷ 640).
      const render = (layer, t, cw, ch) => {
        const ctx = document.createElement("canvas").getContext("2d");
        const unit = cw / 640;
        const lines = [];
        let backdrop = null;
        const fillText = ctx.fillText.bind(ctx);
        ctx.fillText = (text, x, y) => {
          lines.push({ text, y, alpha: ctx.globalAlpha, m: ctx.getTransform(), font: ctx.font, color: ctx.fillStyle,
            shadow: ctx.shadowBlur > 0 ? [ctx.shadowColor, ctx.shadowOffsetY / unit, ctx.shadowBlur / unit] : null });
          fillText(text, x, y);
        };
        const roundRect = ctx.roundRect.bind(ctx);
        ctx.roundRect = (x, y, w, h, r) => {
          backdrop = { color: ctx.fillStyle, w: w / unit, h: h / unit, r: r / unit };
          roundRect(x, y, w, h, r);
        };
        drawEditorFrameToCanvas(ctx, cw, ch, null, { trimIn: 0, trimOut: 10, textLayers: [layer] }, t);
        const m = lines[0].m;
        // The font as the canvas reads it back: style, weight, size and family.
        const font = /^(italic )?(?:(\d+|bold) )?([\d.]+)px (.+)$/.exec(lines[0].font);
        if (!font) throw new Error("the font " + lines[0].font);
        const weight = font[2] === "bold" ? "700" : font[2] || "400";
        return { opacity: lines[0].alpha, scale: m.a, shift: (m.f - (layer.y / 100) * ch) / unit,
          x: (m.e - (layer.x / 100) * cw) / unit, text: lines.map((l) => l.text).join("\n"),
          style: { italic: !!font[1], weight, size: Number(font[3]) / unit, family: families(font[4]), color: lines[0].color,
            lines: lines.map((l) => l.text), lineHeight: lines.length > 1 ? (lines[1].y - lines[0].y) / unit : null,
            shadow: lines[0].shadow, backdrop } };
      };
      const stageWidth = document.getElementById("ed-canvas").getBoundingClientRect().width;
      const unit = stageWidth / 640;
      const colour = (c) => {
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.fillStyle = c;
        return ctx.fillStyle;
      };
      return cases.map(([, layer, t]) => {
        renderEditorStageTextLayers({ textLayers: [layer] }, t);
        const el = document.querySelector("#ed-text-stage .ed-stage-text");
        const moved = el.style.transform.match(/translateY\(([-\d.]+)px\) scale\(([-\d.]+)\)/);
        const cs = getComputedStyle(el);
        const shadow = /^(rgba?\([^)]*\)) 0px ([\d.]+)px ([\d.]+)px$/.exec(cs.textShadow);
        const lines = el.textContent.split("\n");
        const stage = { opacity: Number(el.style.opacity), scale: Number(moved[2]), shift: Number(moved[1]) / unit,
          text: layer.uppercase ? el.textContent.toUpperCase() : el.textContent,
          style: { italic: cs.fontStyle === "italic", weight: cs.fontWeight, size: parseFloat(cs.fontSize) / unit,
            family: families(el.style.fontFamily), color: colour(cs.color), lines,
            lineHeight: lines.length > 1 ? parseFloat(cs.lineHeight) / unit : null,
            shadow: shadow ? [colour(shadow[1]), Number(shadow[2]) / unit, Number(shadow[3]) / unit] : null,
            backdrop: cs.backgroundColor === "rgba(0, 0, 0, 0)" ? null : { color: colour(cs.backgroundColor),
              w: el.offsetWidth / unit, h: el.offsetHeight / unit, r: parseFloat(cs.borderTopLeftRadius) / unit } } };
        return { stage, wide: render(layer, t, 1280, 720), tall: render(layer, t, 720, 1280) };
      });
    }, [TEXT_LOOKS, families.toString()]);
    await onStage(() => renderEditorStageTextLayers(state.edProject, document.getElementById("ed-video").currentTime));
    // Numbers of the static style within 0.01 of a unit (the stage writes two decimals of a
    // pixel); a box within 1 % (the page's line of text against the canvas's measure).
    const sameStyle = (a, b, facts) => {
      const { backdrop: boxA, shadow: shadowA, ...restA } = a;
      const { backdrop: boxB, shadow: shadowB, ...restB } = b;
      for (const key of Object.keys(restA)) {
        if (typeof restA[key] === "number") assert.ok(Math.abs(restA[key] - restB[key]) < 0.01, key + ": " + facts);
        else assert.deepStrictEqual(restA[key], restB[key], key + ": " + facts);
      }
      assert.strictEqual(!!shadowA, !!shadowB, "shadow: " + facts);
      if (shadowA) shadowA.forEach((v, i) => (typeof v === "number" ? assert.ok(Math.abs(v - shadowB[i]) < 0.01, facts)
        : assert.strictEqual(v, shadowB[i], facts)));
      assert.strictEqual(!!boxA, !!boxB, "backdrop: " + facts);
      if (boxA) {
        assert.strictEqual(boxA.color, boxB.color, facts);
        for (const key of ["w", "h", "r"]) assert.ok(Math.abs(boxA[key] - boxB[key]) <= 0.01 * boxB[key] + 0.01, key + ": " + facts);
      }
    };
    TEXT_LOOKS.forEach(([what, layer, , expected], i) => {
      for (const [where, look] of Object.entries(seen[i])) {
        const facts = what + " (" + where + "): " + JSON.stringify(look);
        if (expected.wraps) {
          assert.ok(look.style.lines.length > 1, facts);
          assert.strictEqual(look.style.lines.join(" "), expected.text, facts);
        } else {
          assert.strictEqual(look.text, expected.text, facts);
        }
        assert.ok(Math.abs(look.opacity - expected.opacity) < 1e-3, facts);
        assert.ok(Math.abs(look.scale - expected.scale) < 1e-3, facts);
        // The stage's shift is written with two decimals of a pixel.
        assert.ok(Math.abs(look.shift - expected.shift) < 0.01, facts);
        if ("x" in look) assert.ok(Math.abs(look.x) < 1e-9, facts);
        // The same static style as the stage: font, size, weight, colour, lines, shadow, backdrop.
        sameStyle(look.style, seen[i].stage.style, facts + " against the stage " + JSON.stringify(seen[i].stage.style));
        assert.strictEqual(look.style.family, families(layer.fontFamily || defaultFamily), facts);
      }
    });
  });

  await t.test("a graded workspace with text", async () => {
    await seekTo(3);
    await setProject({ filter: { type: "cinematic", strength: 80 }, adjust: { temp: 12, tint: 0, sat: 20, bright: 4, contrast: 10,
      highlights: 0, shadows: 0, vignette: 70, blur: 0 }, effect: { type: "grain", intensity: 60 },
      transform: { scale: 100, x: 0, y: 0, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: "normal" },
      textLayers: [
        { id: "txt_a", text: "CLUTCH MOMENT", start: 0, end: 10, x: 50, y: 42, fontSize: 44, uppercase: true, anim: "pop", color: "#ffffff" },
        { id: "txt_b", text: "PLAYER • MATCH HIGHLIGHTS", start: 0, end: 10, x: 50, y: 84, fontSize: 22, bgOpacity: 78, bgRadius: 8,
          bgColor: "#09090b", color: "#f4f4f5", anim: "slideUp" }] });
    const seen = await onStage(() => ({
      filter: document.getElementById("ed-video").style.filter,
      fx: document.getElementById("ed-fx-overlay").style.background,
      texts: Array.from(document.querySelectorAll("#ed-text-stage .ed-stage-text"), (e) => e.textContent),
    }));
    assert.match(seen.filter, /sepia\(0\.14\)/);
    assert.match(seen.fx, /radial-gradient/);
    assert.deepStrictEqual(seen.texts, ["CLUTCH MOMENT", "PLAYER • MATCH HIGHLIGHTS"]);
    await session.screenshot(page, "editor-graded-workspace");
    await setProject({ filter: { type: "none", strength: 80 }, adjust: {}, effect: { type: "none", intensity: 60 }, textLayers: [] });
  });

  await t.test("playback stops 0.03 s before the trim end and returns; the steps keep to the trim", async () => {
    await setProject({ trimIn: 1, trimOut: 4, cuts: [], deletedRanges: [], cutTransitions: {} });
    await seekTo(3.5);
    await page.click("#ed-step-fwd");
    assert.strictEqual(await onStage(() => document.getElementById("ed-video").currentTime), 4);
    await seekTo(1.5);
    await page.click("#ed-step-back");
    assert.strictEqual(await onStage(() => document.getElementById("ed-video").currentTime), 1);
    // Slowed down, so the frame loop sees every moment of the last 0.03 s.
    await seekTo(3.9);
    await onStage(() => {
      const v = document.getElementById("ed-video");
      v.playbackRate = 0.0625;
      window.edTestPausedAt = null;
      v.pause = function pause() {
        if (window.edTestPausedAt === null) window.edTestPausedAt = this.currentTime;
        return HTMLMediaElement.prototype.pause.call(this);
      };
      // The button shows "❚❚" for about a second of this play: a look from the test on a
      // loaded machine can come after it, so the page notes that it was shown.
      const button = document.getElementById("ed-play-btn");
      window.edTestShownPlaying = false;
      new MutationObserver(() => { if (button.textContent === "❚❚") window.edTestShownPlaying = true; })
        .observe(button, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#ed-play-btn");
    await waitFor(() => onStage(() => window.edTestShownPlaying), 10000, "playing");
    await waitFor(() => onStage(() => {
      const v = document.getElementById("ed-video");
      return v.paused && Math.abs(v.currentTime - 1) < 1e-3 && document.getElementById("ed-play-btn").textContent === "▶";
    }), 20000, "the return to the trim start");
    const pausedAt = await onStage(() => window.edTestPausedAt);
    assert.ok(pausedAt >= 3.97 - 1e-6 && pausedAt < 4, "paused at " + pausedAt);
    // Play within 0.06 s of the trim end starts from the trim start.
    await seekTo(3.95);
    const from = await onStage(() => {
      const v = document.getElementById("ed-video");
      delete v.pause;
      v.playbackRate = 1;
      toggleEditorPlayback();
      const t = v.currentTime;
      v.pause();
      return t;
    });
    assert.strictEqual(from, 1);
  });

  await t.test("a removed segment is skipped once; 0.04 s before its end it is not", async () => {
    // Deleting the same middle segment twice records it twice.
    await setProject({ trimIn: 0, trimOut: 8, cuts: [2, 5], deletedRanges: [{ start: 2, end: 5 }, { start: 2, end: 5 }] });
    const playFrom = async (t, past) => {
      await seekTo(t);
      await onStage(() => {
        const v = document.getElementById("ed-video");
        window.edTestSeeks = [];
        window.edTestSeekWatch = () => window.edTestSeeks.push(v.currentTime);
        v.addEventListener("seeking", window.edTestSeekWatch);
      });
      await page.click("#ed-play-btn");
      await waitFor(() => onStage((p) => document.getElementById("ed-video").currentTime > p, past), 20000, "playing past " + past);
      return onStage(() => {
        const v = document.getElementById("ed-video");
        v.pause();
        v.removeEventListener("seeking", window.edTestSeekWatch);
        return window.edTestSeeks;
      });
    };
    assert.deepStrictEqual(await playFrom(1.7, 5.2), [5]);
    assert.deepStrictEqual(await playFrom(4.97, 5.2), []);
  });

  await t.test("Mute silences the speakers only; leaving the workspace pauses the video, except during a render", async () => {
    const sound = () => onStage(() => [document.getElementById("ed-mute-btn").textContent,
      document.getElementById("ed-mute-btn").classList.contains("active"), state.edComp.monitorGain.gain.value,
      _edGainNode.gain.value, document.getElementById("ed-video").muted]);
    await setProject({ trimIn: 0, trimOut: 8, cuts: [], deletedRanges: [], audio: { volume: 150, fadeIn: 0, fadeOut: 0, muted: false } });
    assert.strictEqual(await onStage(() => ensureEditorAudioGraph()), true);
    await page.click("#ed-mute-btn");
    assert.deepStrictEqual(await sound(), ["Muted", true, 0, 1.5, false]);
    await page.click("#ed-mute-btn");
    assert.deepStrictEqual(await sound(), ["Mute", false, 1, 1.5, false]);

    const playing = () => onStage(() => !document.getElementById("ed-video").paused);
    await seekTo(1);
    await page.click("#ed-play-btn");
    await waitFor(playing, 10000, "playing");
    await page.click(".rail-btn[data-tab=library]");
    await waitFor(async () => !(await playing()), 10000, "the pause on leaving");

    await onStage(() => switchTab("editor", { openWorkspace: true }));
    await seekTo(1);
    await page.click("#ed-play-btn");
    await waitFor(playing, 10000, "playing");
    await onStage(() => { state.edRenderActive = true; });
    await page.click(".rail-btn[data-tab=library]");
    // A few display frames later it still plays: the render owns the stage.
    await onStage(() => new Promise((resolve) => {
      let n = 0;
      const step = () => (++n >= 10 ? resolve() : requestAnimationFrame(step));
      requestAnimationFrame(step);
    }));
    assert.strictEqual(await playing(), true);
    await onStage(() => { state.edRenderActive = false; document.getElementById("ed-video").pause(); });
    session.check(assert);
  });

  // The steps the WebKitGTK smoke takes (pages_smoke_test.cpp), read from the page's screenshots:
  // each step's wait ends when the stage shows what it leads to, and no picture on the way is black.
  await t.test("the stage shows a picture throughout aspect changes and seeks", async () => {
    fs.copyFileSync(colours, path.join(clipsFolder(session), COLOURS));
    await onStage(() => loadClips());
    await waitFor(() => onStage((name) => (state.clips || []).some((c) => c.file_name === name), COLOURS), 15000,
      "the clip listed");
    await onStage((name) => {
      switchTab("editor");
      openClipInEditorWorkspace(state.clips.find((c) => c.file_name === name));
    }, COLOURS);
    await waitFor(() => onStage(() => state.edDuration > 5.5 && document.getElementById("ed-video").readyState >= 2),
      20000, "the clip on the stage");
    await page.click(".ed-aspect-toggle[data-aspect='16:9']");
    const area = await onStage(() => {
      const r = document.getElementById("ed-stage-area").getBoundingClientRect();
      return [r.left, r.top, r.width, r.height].map(Math.round);
    });
    const band = { x: area[0] + Math.floor(area[2] * 3 / 10), y: area[1] + Math.floor(area[3] * 2 / 5),
      width: Math.floor(area[2] * 3 / 10), height: Math.floor(area[3] / 5) };
    const look = async () => {
      const png = await page.screenshot({ clip: band, animations: "allow", caret: "initial" });
      const rgb = execFileSync("ffmpeg", ["-v", "error", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
        { input: png });
      return stageSeen(rgb, band.width, band.height);
    };
    await waitFor(async () => { const s = await look(); return s.rgb[0] > 0.9 && s.wide; }, 30000, "the red stage at 16:9");
    for (const step of STAGE_STEPS.steps) {
      await onStage((script) => (0, eval)(script), step.script);
      const black = [];
      let shots = 0;
      await waitFor(async () => {
        const s = await look();
        shots++;
        if (s.black > 0.5) black.push(s);
        return s.rgb[step.colour] > 0.9 && s.wide === step.wide;
      }, 30000, step.label + ": the stage showing what it leads to");
      assert.deepStrictEqual(black, [], step.label + ": black pictures of the stage among " + shots);
    }
    session.check(assert);
  });
});
