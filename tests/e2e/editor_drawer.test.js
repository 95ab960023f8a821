// The editor's studio drawer and inspector against the real back end: a 10 s clip made by
// ffmpeg opened from the library; the rail with each panel (a screenshot of each), every
// inspector control with the field it sets, its label, its undo snapshot and the save it
// schedules (the saved project as the back end received it), the rotation steps, the
// decibel labels, the speed marks, the transitions with their slot and cut, and the type
// inspector with its In and Out clamps and the colour picker.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");

const CLIP = "Drawer_" + Date.now() + ".mp4";

// The 10 s H.264 fixture with a tone, as ffmpeg writes it; ffprobe confirms its length.
const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-drawer-"));
  const out = path.join(dir, CLIP);
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi",
    "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out]);
  const secs = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out]).toString());
  assert.ok(Math.abs(secs - 10) < 0.1, "fixture length " + secs);
  return out;
})();

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");

// A slider moved (or a number typed) as the page receives it: the value, then its event.
function setControl(page, id, value, type = "input") {
  return page.evaluate(([i, v, t]) => {
    const el = document.getElementById(i);
    el.value = String(v);
    el.dispatchEvent(new Event(t, { bubbles: true }));
  }, [id, value, type]);
}
const field = (page, expr) => page.evaluate((e) => new Function("p", "return " + e)(state.edProject), expr);
// The undo stack emptied, so that a snapshot shows even once the stack is at its depth.
const emptyUndo = (page) => page.evaluate(() => { _edUndoStack.length = 0; return 0; });
const snapshotsSince = (page) => page.evaluate(() => _edUndoStack.length);
const text = (page, id) => page.textContent("#" + id);

test("the studio drawer and inspector as a user uses them", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;
  fs.mkdirSync(clipsFolder(session), { recursive: true });
  fs.copyFileSync(made, path.join(clipsFolder(session), CLIP));
  const page = await session.open();
  await page.click(".rail-btn[data-tab=library]");
  await waitFor(async () => (await page.$$("#clip-grid .clip-card")).length === 1, 15000, "the clip card");
  await page.click("#clip-grid .clip-card >> text=Edit");
  await waitFor(() => page.evaluate(() => state.editorView === "workspace" && Math.abs(state.edDuration - 10) < 0.1),
    30000, "the clip on the stage");

  await t.test("the rail shows one panel at a time with its heading", async () => {
    const tools = [
      ["media", "ed-asset-media", "Media Bin", "Clips & local video imports"],
      ["text", "ed-asset-text", "Text Presets", "Drop title & caption layers onto timeline"],
      ["transitions", "ed-asset-transitions", "Transitions", "Intro, outro & split-cut transitions"],
      ["effects", "ed-asset-effects", "Visual Effects", "Atmospheric overlays & lens FX"],
      ["filters", "ed-asset-filters", "Color Looks", "Curated film & gaming color grades"],
      ["basic", "itab-basic", "Frame & Blend", "Scale, position, rotation & compositing"],
      ["audio", "itab-audio", "Sound & Fades", "Gain boost, fade envelopes & mute"],
      ["speed", "itab-speed", "Timing & Speed", "Playback rate & pitch preservation"],
      ["animation", "itab-animation", "Motion", "In, out & continuous clip animations"],
      ["adjust", "itab-adjust", "Color Grade", "Temperature, tone, vignette & optics"],
      ["text_layer", "itab-text", "Type Inspector", "Style & animate the selected text layer"],
    ];
    const labels = await page.$$eval("#ed-tool-rail .ed-tool-btn .ed-tool-label", (n) => n.map((x) => x.textContent));
    assert.deepStrictEqual(labels, ["Media", "Text", "Trans", "FX", "Looks", "Frame", "Sound", "Speed", "Motion", "Grade", "Type"]);
    for (const [tool, panel, title, sub] of tools) {
      await page.click("#ed-tool-rail .ed-tool-btn[data-tool=" + tool + "]");
      assert.deepStrictEqual(await page.evaluate(() => [state.edActiveAssetTab,
        [...document.querySelectorAll(".ed-drawer-panel")].filter((p) => p.offsetParent !== null).map((p) => p.id),
        [...document.querySelectorAll("#ed-tool-rail .ed-tool-btn.active")].map((b) => b.dataset.tool)]),
      [tool, [panel], [tool]], tool);
      assert.deepStrictEqual([await text(page, "ed-drawer-title"), await text(page, "ed-drawer-sub")], [title, sub], tool);
      await session.screenshot(page, "editor-drawer-" + tool);
    }
    await page.evaluate(() => switchEditorStudioTool("nothing_such"));
    assert.deepStrictEqual([await text(page, "ed-drawer-title"), await text(page, "ed-drawer-sub")], ["Studio", ""]);
    await page.evaluate(() => switchEditorInspectorTab("text"));
    assert.strictEqual(await page.evaluate(() => state.edActiveAssetTab), "text_layer");
    assert.ok(await page.isVisible("#ed-insp-text-empty"));
    assert.strictEqual(await page.isVisible("#ed-insp-text-form"), false);
  });

  await t.test("each slider and field sets its field and label without a snapshot; the save carries them all", async () => {
    // control, value, the field it sets (an expression of the project p), label id, label text
    const rows = [
      ["ed-fx-intensity", 42, "p.effect.intensity", "ed-fx-int-val", "42%"],
      ["ed-filter-strength", 36, "p.filter.strength", "ed-filter-str-val", "36%"],
      ["ed-scale", 150, "p.transform.scale", "ed-scale-val", "150%"],
      ["ed-pos-x", 35, "p.transform.x", null, null],
      ["ed-pos-y", "", "p.transform.y", null, null],
      ["ed-rotate-range", -45, "p.transform.rotate", "ed-rot-val", "-45°"],
      ["ed-opacity", 70, "p.transform.opacity", "ed-opacity-val", "70%"],
      ["ed-vol", 50, "p.audio.volume", "ed-vol-val", "-6.0 dB"],
      ["ed-fadein", 1.5, "p.audio.fadeIn", "ed-fadein-val", "1.5s"],
      ["ed-fadeout", 2, "p.audio.fadeOut", "ed-fadeout-val", "2.0s"],
      ["ed-anim-dur", 1.2, "p.animation.duration", "ed-anim-dur-val", "1.2s"],
      ["ed-trans-dur", 1.4, "p.transition.duration", "ed-trans-dur-val", "1.4s"],
      ["ed-temp", -20, "p.adjust.temp", "ed-temp-val", "-20"],
      ["ed-tint", 12, "p.adjust.tint", "ed-tint-val", "12"],
      ["ed-sat", -100, "p.adjust.sat", "ed-sat-val", "-100"],
      ["ed-bright", 10, "p.adjust.bright", "ed-bright-val", "10"],
      ["ed-contrast", 25, "p.adjust.contrast", "ed-contrast-val", "25"],
      ["ed-highlights", -5, "p.adjust.highlights", "ed-highlights-val", "-5"],
      ["ed-shadows", 8, "p.adjust.shadows", "ed-shadows-val", "8"],
      ["ed-vignette", 40, "p.adjust.vignette", "ed-vignette-val", "40"],
      ["ed-blur", 2.5, "p.adjust.blur", "ed-blur-val", "2.5"],
    ];
    const depth = await emptyUndo(page);
    for (const [id, value, expr, label, shown] of rows) {
      // A scheduled save stamps the project (the save itself, 450 ms later, leaves the stamp).
      await page.evaluate(() => { state.edProject.updatedAt = 0; });
      await setControl(page, id, value);
      assert.strictEqual(await field(page, expr), value === "" ? 0 : value, id);
      if (label) assert.strictEqual(await text(page, label), shown, id);
      assert.ok(await field(page, "p.updatedAt > 0"), id + " schedules a save");
    }
    assert.strictEqual(await snapshotsSince(page), depth, "sliders take no snapshot");
    assert.strictEqual(await page.evaluate(() => !!(typeof _edAudioCtx !== "undefined" && _edAudioCtx)), true, "the volume made the audio graph");
    const id = await page.evaluate(() => state.edProject.id);
    const saved = await waitFor(async () => {
      const calls = (await app.invocations()).filter((e) => e.command === "save_editor_project" && e.args.projectId === id);
      const last = calls.length && JSON.parse(calls[calls.length - 1].args.jsonData);
      return last && last.adjust.blur === 2.5 ? last : null;
    }, 10000, "the save with the last change");
    for (const [, value, expr] of rows) assert.strictEqual(new Function("p", "return " + expr)(saved), value === "" ? 0 : value, expr);
  });

  await t.test("the discrete actions take one snapshot each and fill every control", async () => {
    const rotations = [[180, -90], [-180, -90], [90, 180], [100, -170], [0, 90]];
    for (const [from, to] of rotations) {
      await setControl(page, "ed-rotate-range", from);
      const depth = await emptyUndo(page);
      await page.click("#ed-tool-rail .ed-tool-btn[data-tool=basic]");
      await page.click("#ed-rot-90");
      assert.deepStrictEqual([await field(page, "p.transform.rotate"), await text(page, "ed-rot-val"), await snapshotsSince(page)],
        [to, to + "°", depth + 1], from + "°");
    }
    const seq = [];
    await setControl(page, "ed-rotate-range", 0);
    for (let i = 0; i < 4; i++) { await page.click("#ed-rot-90"); seq.push(await field(page, "p.transform.rotate")); }
    assert.deepStrictEqual(seq, [90, 180, -90, 0]);

    const actions = [
      ["basic", "#ed-flip-h", "p.transform.flipH", true],
      ["basic", "#ed-flip-v", "p.transform.flipV", true],
      ["basic", "#ed-reset-transform", "[p.transform.scale, p.transform.rotate, p.transform.flipH, p.transform.opacity]", [100, 0, false, 100]],
      ["audio", "#ed-audio-mute-chk", "p.audio.muted", true],
      ["audio", "#ed-reset-audio", "[p.audio.volume, p.audio.fadeIn, p.audio.muted]", [100, 0, false]],
      ["speed", "#ed-speed-seg button[data-value='1.5']", "p.speed.rate", 1.5],
      ["speed", "#ed-reset-speed", "[p.speed.rate, p.speed.preservePitch]", [1, true]],
      ["adjust", "#ed-reset-adjust", "Object.values(p.adjust).every((v) => v === 0)", true],
    ];
    for (const [tool, selector, expr, want] of actions) {
      await page.click("#ed-tool-rail .ed-tool-btn[data-tool=" + tool + "]");
      const depth = await emptyUndo(page);
      await page.click(selector);
      assert.deepStrictEqual(await field(page, expr), want, selector);
      assert.strictEqual(await snapshotsSince(page), depth + 1, selector + " takes one snapshot");
    }
    await page.click("#ed-tool-rail .ed-tool-btn[data-tool=basic]");
    assert.strictEqual(await text(page, "ed-scale-val"), "100%", "the reset filled the controls");
    const depth = await emptyUndo(page);
    await page.selectOption("#ed-blend-mode", "screen");
    assert.deepStrictEqual([await field(page, "p.transform.blend"), await snapshotsSince(page)], ["screen", depth + 1]);
  });

  await t.test("decibel labels follow the volume and the mute", async () => {
    await page.click("#ed-tool-rail .ed-tool-btn[data-tool=audio]");
    const cases = [[0, false, "-∞ dB"], [50, false, "-6.0 dB"], [99, false, "-0.1 dB"], [100, false, "0.0 dB"],
      [200, false, "0.0 dB"], [100, true, "-∞ dB"], [150, true, "-∞ dB"]];
    for (const [volume, muted, want] of cases) {
      if ((await page.isChecked("#ed-audio-mute-chk")) !== muted) await page.click("#ed-audio-mute-chk");
      await setControl(page, "ed-vol", volume);
      assert.strictEqual(await text(page, "ed-vol-val"), want, volume + (muted ? " muted" : ""));
    }
    assert.deepStrictEqual(await page.evaluate(() => [volPercentToDbLabel(-5, false), volPercentToDbLabel(99.5, false)]),
      ["-∞ dB", "0.0 dB"]);
    await page.click("#ed-audio-mute-chk");
  });

  await t.test("speed marks, the rate label, the output length and the stage video's rate", async () => {
    await page.click("#ed-tool-rail .ed-tool-btn[data-tool=speed]");
    const marked = () => page.$$eval("#ed-speed-seg button.active", (n) => n.map((b) => b.textContent));
    const stored = async (rate) => page.evaluate((r) => { state.edProject.speed.rate = r; syncEditorInspectorFromProject(); }, rate);
    const cases = [
      [() => stored(1.99), ["2×"], "1.99x", "5.0s", 1.99],
      [() => setControl(page, "ed-speed-range", 1.95), [], "1.95x", "5.1s", 1.95],
      [() => setControl(page, "ed-speed-range", 1.5), ["1.5×"], "1.50x", "6.7s", 1.5],
      [() => stored(0), ["1×"], "1.00x", "10.0s", 1],
      [() => page.click("#ed-speed-seg button[data-value='0.5']"), ["0.5×"], "0.50x", "20.0s", 0.5],
      [() => page.click("#ed-speed-seg button[data-value='2']"), ["2×"], "2.00x", "5.0s", 2],
    ];
    for (const [act, marks, label, length, videoRate] of cases) {
      await act();
      assert.deepStrictEqual([await marked(), await text(page, "ed-speed-val"), await text(page, "ed-speed-dur-val"),
        await page.$eval("#ed-video", (v) => v.playbackRate)], [marks, label, length, videoRate], label);
    }
    await page.click("#ed-pitch-chk");
    assert.deepStrictEqual([await field(page, "p.speed.preservePitch"), await page.$eval("#ed-video", (v) => v.preservesPitch)], [false, false]);
    await page.click("#ed-pitch-chk");
    assert.strictEqual(await page.$eval("#ed-video", (v) => v.preservesPitch), true);
    await page.click("#ed-reset-speed");
  });

  await t.test("transitions: the slot, the selected cut, None and the duration", async () => {
    await page.click("#ed-tool-rail .ed-tool-btn[data-tool=transitions]");
    const tile = (name) => page.click("#ed-transitions-grid .ed-tile >> text=" + name);
    const current = () => page.$$eval("#ed-transitions-grid .ed-tile.active .ed-tile-name", (n) => n.map((x) => x.textContent));
    await page.click("#ed-trans-slot-seg button[data-value=out]");
    await setControl(page, "ed-trans-dur", 0.8);
    await tile("Glitch Cut");
    assert.ok((await page.textContent("#toast-area")).includes("Applied transition: Glitch Cut"), "the toast");
    assert.deepStrictEqual(await field(page, "[p.transition.inType, p.transition.outType, p.transition.duration]"), ["none", "glitch_cut", 0.8]);
    assert.deepStrictEqual(await current(), ["Glitch Cut"]);
    await page.click("#ed-trans-slot-seg button[data-value=in]");
    assert.deepStrictEqual(await current(), ["None"]);
    await tile("Cross Dissolve");
    assert.strictEqual(await field(page, "p.transition.inType"), "dissolve");

    // A cut at 4 s, selected as its diamond selects it.
    await page.evaluate(() => { state.edProject.cuts = [4]; state.edSelectedCutTime = 4; switchEditorAssetTab("transitions"); renderEditorAssetGrids(); });
    assert.deepStrictEqual(await current(), ["None"], "a cut without a transition");
    await setControl(page, "ed-trans-dur", 1.1);
    assert.deepStrictEqual(await field(page, "[p.transition.duration, Object.keys(p.cutTransitions).length]"), [1.1, 0],
      "the slider on a bare cut moves the intro and outro duration");
    await tile("Zoom In");
    assert.deepStrictEqual(await field(page, "p.cutTransitions"), { 4: { type: "zoom_in", duration: 1.1 } });
    assert.deepStrictEqual(await field(page, "[p.transition.inType, p.transition.outType]"), ["dissolve", "glitch_cut"]);
    await setControl(page, "ed-trans-dur", 0.5);
    assert.deepStrictEqual(await field(page, "[p.cutTransitions['4'].duration, p.transition.duration]"), [0.5, 1.1]);
    await tile("None");
    assert.deepStrictEqual(await field(page, "p.cutTransitions"), {}, "None removes the cut's transition");
    await page.click("#ed-trans-slot-seg button[data-value=in]");
    assert.strictEqual(await page.evaluate(() => state.edSelectedCutTime), null, "a slot button clears the cut");
    await tile("None");
    assert.strictEqual(await field(page, "p.transition.inType"), "none", "None with no cut sets the slot");
  });

  await t.test("effect, look and animation tiles set their field with a snapshot", async () => {
    const cases = [
      ["effects", "#ed-effects-grid", "Film Grain", "p.effect.type", "grain"],
      ["filters", "#ed-filters-grid", "Noir B&W", "p.filter.type", "noir"],
      ["animation", "#ed-anim-grid", "Spin In", "p.animation.inType", "spin"],
    ];
    for (const [tool, grid, name, expr, id] of cases) {
      await page.click("#ed-tool-rail .ed-tool-btn[data-tool=" + tool + "]");
      const depth = await emptyUndo(page);
      await page.click(grid + " .ed-tile >> text=" + name);
      assert.deepStrictEqual([await field(page, expr), await snapshotsSince(page)], [id, depth + 1], name);
      assert.deepStrictEqual(await page.$$eval(grid + " .ed-tile.active .ed-tile-name", (n) => n.map((x) => x.textContent)), [name]);
    }
    assert.strictEqual(await page.$eval("#ed-filters-grid .ed-tile.active .ed-look-preview", (p) => p.style.filter),
      "grayscale(1) contrast(1.28) brightness(0.96)");
    for (const [cat, name, expr, id] of [["combo", "Slow Zoom", "p.animation.comboType", "ken_burns"], ["out", "Slide Down", "p.animation.outType", "slide_down"]]) {
      await page.click("#ed-anim-cat-seg button[data-value=" + cat + "]");
      await page.click("#ed-anim-grid .ed-tile >> text=" + name);
      assert.strictEqual(await field(page, expr), id, name);
    }
    assert.strictEqual(await field(page, "p.animation.inType"), "spin");
    await session.screenshot(page, "editor-drawer-animation-out");
  });

  await t.test("the type inspector: presets, every control, the In and Out clamps and the colours", async () => {
    await page.click("#ed-tool-rail .ed-tool-btn[data-tool=text]");
    const names = await page.$$eval("#ed-text-presets-grid .ed-tile-name", (n) => n.map((x) => x.textContent));
    assert.deepStrictEqual(names, ["Default Text", "Bold Title", "Lower Third", "Subtitle Bar", "Highlight Tag", "Typewriter"]);
    assert.deepStrictEqual(await page.$eval("#ed-text-presets-grid .ed-tile:nth-child(3) .ed-text-sample",
      (s) => [s.textContent, s.style.fontWeight, s.style.padding, s.style.borderRadius]), ["PLAYER • MAT", "700", "2px 6px", "8px"]);
    assert.strictEqual(await page.$eval("#ed-text-presets-grid .ed-tile:nth-child(5) .ed-text-sample", (s) => s.style.borderRadius), "10px");
    await page.click("#ed-text-presets-grid .ed-tile >> text=Subtitle Bar");
    assert.ok(await page.isVisible("#ed-insp-text-form"), "adding a layer shows the type inspector");
    await session.screenshot(page, "editor-drawer-type-inspector");
    const layer = (expr) => page.evaluate((e) => new Function("l", "return " + e)(
      state.edProject.textLayers.find((l) => l.id === state.edSelectedTextId)), expr);
    const fonts = await page.evaluate(() => getAvailableTextFontOptions().map((o) => o.family));
    assert.deepStrictEqual(await page.$$eval("#ed-txt-font option", (n) => n.map((o) => o.value)), fonts);

    const rows = [ // act, field expression, value, snapshot
      [() => page.fill("#ed-txt-content", "GG <b>wp</b>"), "l.text", "GG <b>wp</b>", false],
      [() => page.selectOption("#ed-txt-font", fonts[3]), "l.fontFamily", fonts[3], true],
      [() => setControl(page, "ed-txt-size", 64), "l.fontSize", 64, false],
      [() => page.click("#ed-txt-bold"), "l.bold", true, true], // the subtitle preset is not bold
      [() => page.click("#ed-txt-italic"), "l.italic", true, true],
      [() => page.click("#ed-txt-upper"), "l.uppercase", true, true],
      [() => page.click("#ed-txt-shadow"), "l.shadow", false, true],
      [() => setControl(page, "ed-txt-bg-op", 30), "l.bgOpacity", 30, false],
      [() => page.selectOption("#ed-txt-anim", "typewriter"), "l.anim", "typewriter", true],
    ];
    for (const [act, expr, want, snapshot] of rows) {
      const depth = await emptyUndo(page);
      await act();
      assert.deepStrictEqual([await layer(expr), await snapshotsSince(page)], [want, depth + (snapshot ? 1 : 0)], expr);
      if (expr === "l.text") {
        assert.strictEqual(await page.$eval("#ed-text-stage", (s) => s.textContent.includes("GG <b>wp</b>")), true,
          "the stage shows the text as text");
      }
    }
    assert.strictEqual(await text(page, "ed-txt-size-val"), "64 px");
    assert.strictEqual(await text(page, "ed-txt-bg-op-val"), "30%");

    // In and Out: typed value, the layer's start and end after it.
    await page.evaluate(() => updateSelectedTextLayer({ start: 1, end: 3 }, false));
    const range = async (id, typed) => {
      await page.fill("#" + id, String(typed));
      await page.press("#" + id, "Tab"); // leaving the field commits it
      return [await layer("[l.start, l.end]"), await page.inputValue("#ed-txt-start"), await page.inputValue("#ed-txt-end")];
    };
    const clamps = [
      ["ed-txt-start", 5, [[2.8, 3], "2.8", "3.0"]],
      ["ed-txt-start", -4, [[0, 3], "0.0", "3.0"]],
      ["ed-txt-end", 0, [[0, 10], "0.0", "10.0"]],
      ["ed-txt-end", 25, [[0, 10], "0.0", "10.0"]],
      ["ed-txt-start", 9.95, [[9.8, 10], "9.8", "10.0"]],
      ["ed-txt-end", 9, [[9.8, 10], "9.8", "10.0"]],
      ["ed-txt-start", 2, [[2, 10], "2.0", "10.0"]],
      ["ed-txt-end", 2.1, [[2, 2.2], "2.0", "2.2"]],
      ["ed-txt-end", "", [[2, 10], "2.0", "10.0"]],
    ];
    for (const [id, typed, want] of clamps) {
      const depth = await emptyUndo(page);
      assert.deepStrictEqual(await range(id, typed), want, id + " " + typed);
      assert.strictEqual(await snapshotsSince(page), depth + 1);
    }
    await page.evaluate(() => { state.edDuration = 0; });
    assert.deepStrictEqual((await range("ed-txt-end", 0))[0], [2, 10], "without a video Out goes to 10 s");
    await page.evaluate(() => { state.edDuration = 4; });
    assert.deepStrictEqual((await range("ed-txt-end", 0))[0], [2, 4]);
    // A layer starting past the end of a shorter video is brought into the clip first: In
    // at most 0.2 s before its end, Out at its end, never before In.
    await page.evaluate(() => updateSelectedTextLayer({ start: 5, end: 6 }, false));
    assert.deepStrictEqual((await range("ed-txt-end", 3))[0], [3.8, 4]);
    // A layer shorter than 0.2 s is given its 0.2 s.
    await page.evaluate(() => updateSelectedTextLayer({ start: 0, end: 0.1 }, false));
    assert.deepStrictEqual((await range("ed-txt-start", 1))[0], [0, 0.2]);
    await page.evaluate(() => { state.edDuration = 10; });

    // Colours through the picker: the hex typed into its field.
    const pick = async (button, hex) => {
      await page.click(button);
      await page.fill("#glass-color-popover [data-part=hex]", hex);
      await page.keyboard.press("Escape");
    };
    const depth = await emptyUndo(page);
    await pick("#ed-txt-color-btn", "FF0000");
    assert.deepStrictEqual([await layer("l.color"), await page.textContent("#ed-txt-color-btn .ed-color-hex")], ["#ff0000", "#FF0000"]);
    await pick("#ed-txt-bg-btn", "0000FF");
    assert.deepStrictEqual(await layer("[l.bgColor, l.bgOpacity]"), ["#0000ff", 30], "a backdrop at 30 % stays");
    await page.evaluate(() => { updateSelectedTextLayer({ bgOpacity: 0 }, false); syncEditorTextInspector(); });
    await pick("#ed-txt-bg-btn", "00FF00");
    // (the slider, in steps of 2, stands at the step nearest 65)
    assert.deepStrictEqual([await layer("[l.bgColor, l.bgOpacity]"), await text(page, "ed-txt-bg-op-val"), await page.inputValue("#ed-txt-bg-op")],
      [["#00ff00", 65], "65%", "66"], "a backdrop at 0 becomes 65 %");
    assert.strictEqual(await snapshotsSince(page), depth, "colours take no snapshot");

    // The inspector refills from the layer.
    await page.evaluate(() => { syncEditorTextInspector(); });
    assert.deepStrictEqual(await page.evaluate(() => ["ed-txt-bold", "ed-txt-italic", "ed-txt-upper", "ed-txt-shadow"]
      .map((id) => document.getElementById(id).classList.contains("active"))), [true, true, true, false]);
    assert.strictEqual(await page.inputValue("#ed-txt-font"), fonts[3]);
    await page.click("#ed-txt-delete");
    assert.deepStrictEqual([await page.evaluate(() => state.edSelectedTextId), await page.isVisible("#ed-insp-text-empty")], [null, true]);
    await page.click("#ed-insp-add-text-btn");
    assert.strictEqual(await layer("l.fontSize"), 30, "the default preset");
  });

  await t.test("a project without an aspect marks 16:9; the fill gives the stage its shape", async () => {
    await page.evaluate(() => { delete state.edProject.aspect; syncEditorInspectorFromProject(); });
    assert.deepStrictEqual(await page.$$eval(".ed-aspect-toggle.active", (n) => n.map((b) => b.textContent.trim())), ["16:9"]);
    await page.click(".ed-aspect-toggle[data-aspect='9:16']");
    assert.deepStrictEqual(await page.$$eval(".ed-aspect-toggle.active", (n) => n.map((b) => b.textContent.trim())), ["9:16"]);
    const box = await page.$eval("#ed-canvas", (c) => c.getBoundingClientRect().width / c.getBoundingClientRect().height);
    assert.ok(Math.abs(box - 9 / 16) < 0.02, "stage ratio " + box);
  });

  await t.test("without an open project the controls do nothing", async () => {
    await page.evaluate(() => { window.__kept = state.edProject; state.edProject = null; });
    for (const id of ["ed-scale", "ed-vol", "ed-speed-range", "ed-trans-dur"]) await setControl(page, id, 50);
    await page.evaluate(() => { document.getElementById("ed-rot-90").click(); document.getElementById("ed-reset-adjust").click(); });
    await page.evaluate(() => { state.edProject = window.__kept; });
    assert.strictEqual(await field(page, "p.transform.scale"), 100);
  });

  session.check(assert);
});
