// The main window's frame against the real application, as a new user meets it: the title
// bar at the window's sizes with two and three clip slots and two- and three-key chords,
// the page backdrop and its state bloom with the buffer idle, armed and recording, the
// fill of every range slider, and an accessibility scan of the page.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession, waitFor } = require("./fixture.js");
const { unnamedControls, groupNames, averageColour } = require("./page_checks.js");

const TWO_KEYS = (code) => ({ alt: true, ctrl: false, shift: false, code });
const THREE_KEYS = (code) => ({ alt: true, ctrl: true, shift: true, code });

function hotkeys(slots, chord) {
  return {
    clip_bindings: [30, 120, 180].slice(0, slots).map((secs, i) => ({ chord: chord("F" + (10 + i)), duration_secs: secs })),
    toggle_recording: chord("F9"),
    toggle_overlay: chord("Backquote"),
  };
}

// Saved settings as a user left them, set in the page and saved as the page saves them; the
// page reads them when it loads. The page saves its whole state again when its boot's answer
// of capture sources comes in, on a busy machine after this write: keys written to the storage
// alone were then overwritten with the page's own before the reload, and the title bar was
// measured with the default keys instead.
async function loadWithHotkeys(page, settings) {
  await page.evaluate((h) => { state.hotkeys = h; savePrefs(); }, settings);
  await page.reload();
  await page.waitForFunction(() => typeof state === "object" && document.readyState === "complete");
  assert.deepStrictEqual(await page.evaluate(() => state.hotkeys), settings, "the page loaded the saved keys");
}

// What is wrong with the title bar now: controls outside the window or cut by the bar's
// left group, and labels on more than one line (their text's line boxes).
function titleBarFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const left = document.querySelector(".top-left").getBoundingClientRect();
    const name = (b) => b.id || b.textContent.trim();
    for (const b of document.querySelectorAll(".top-bar button")) {
      const r = b.getBoundingClientRect();
      if (r.width === 0) faults.push(name(b) + " not shown");
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) faults.push(name(b) + " outside the window");
      if (b.closest(".top-left") && r.right > left.right + 0.5) faults.push(name(b) + " cut off");
      // Key caps may give way; the labels (a clip slot's length, Record, Overlay) stay.
      const label = b.querySelector(".top-btn-label, #top-rec-label, #top-status-label");
      if (label && !label.offsetWidth) faults.push(name(b) + ": label hidden");
      for (const node of b.querySelectorAll("span")) {
        if (!node.firstChild || node.firstChild.nodeType !== Node.TEXT_NODE || !node.offsetWidth) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set(Array.from(range.getClientRects()).map((q) => Math.round(q.top)));
        if (lines.size > 1) faults.push(name(b) + ": \"" + node.textContent + "\" on " + lines.size + " lines");
      }
    }
    return faults;
  });
}

const SIZES = [[1020, 660], [1100, 720], [1920, 1080]];
const LAYOUTS = [[2, TWO_KEYS, "two-key"], [2, THREE_KEYS, "three-key"], [3, TWO_KEYS, "two-key"], [3, THREE_KEYS, "three-key"]];

test("the main window's frame", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;
  const page = await session.open();

  await t.test("the title bar fits every size, slot count and chord length", async () => {
    const found = [];
    for (const [slots, chord, keys] of LAYOUTS) {
      await loadWithHotkeys(page, hotkeys(slots, chord));
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        // The page sees its new size, and its resize handlers have run (before the next frame).
        await page.waitForFunction((w) => innerWidth === w, width);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const faults = await titleBarFaults(page);
        if (faults.length) found.push(`${width}x${height}, ${slots} slots, ${keys} chords: ${faults.join("; ")}`);
        if (slots === 3 && keys === "three-key") await session.screenshot(page, `shell-title-bar-${width}x${height}`);
      }
    }
    assert.deepStrictEqual(found, []);
    await page.setViewportSize({ width: 1360, height: 860 });
  });

  await t.test("the backdrop and the state bloom show behind the top of the page", async () => {
    await loadWithHotkeys(page, hotkeys(2, TWO_KEYS));
    const top = { x: 300, y: 0, width: 760, height: 120 }; // under and below the title bar
    // Every read of a wait, with the time it came (ms) and the page's engine state then: a wait
    // that ends without its colour says what it saw, and a screenshot shows the last frame.
    const reads = [];
    const read = async () => {
      const colour = await averageColour(page, top);
      reads.push([Date.now(), colour, await page.evaluate(() => [document.body.className, state.running, state.recordingActive])]);
      return colour;
    };
    const bloom = async (wanted, what) => {
      const from = reads.length;
      const since = Date.now();
      try {
        return await waitFor(async () => { const c = await read(); return wanted(c) && c; }, 10000, what);
      } catch (e) {
        await session.screenshot(page, "shell-bloom-missing");
        const seen = reads.slice(from).map(([at, c, engine]) => `${at - since} ms: ${c} ${JSON.stringify(engine)}`);
        throw new Error(`${e.message} (idle ${idle}; read ${seen.join(", ")})`);
      }
    };
    const idle = await read();
    assert.notDeepStrictEqual(idle, [7, 6, 13], "the backdrop's gradients differ from the base colour");
    const greener = (c) => c[1] - c[0] >= 12 && c[1] - idle[1] >= 12;
    const redder = (c) => c[0] - c[1] >= 12 && c[0] - idle[0] >= 12;

    await page.click("#top-buffer-toggle");
    await waitFor(() => page.evaluate(() => document.body.classList.contains("buffer-on")), 15000, "the buffer armed");
    const armed = await bloom(greener, "an emerald bloom");
    await session.screenshot(page, "shell-bloom-armed");

    await page.click("#top-rec-toggle");
    await waitFor(() => page.evaluate(() => document.body.classList.contains("rec-on")), 20000, "recording");
    const recording = await bloom(redder, "a crimson bloom");
    await session.screenshot(page, "shell-bloom-recording");
    await page.click("#top-rec-toggle");
    await page.locator(".toast", { hasText: "Recording saved to Library" }).waitFor({ timeout: 30000 });

    await waitFor(() => page.evaluate(() => document.body.classList.contains("buffer-on")), 15000, "the buffer again");
    await page.click("#top-buffer-toggle");
    await waitFor(() => page.evaluate(() => !document.body.className.match(/buffer-on|rec-on/)), 15000, "stopped");
    const stopped = await bloom((c) => !greener(c) && !redder(c), "the bloom gone");
    assert.notDeepStrictEqual(stopped, [7, 6, 13]);
    t.diagnostic("idle " + idle + ", armed " + armed + ", recording " + recording + ", stopped " + stopped);
  });

  await t.test("every range slider's fill follows its value", async () => {
    await page.click(".rail-btn[data-tab=settings]");
    await page.click(".settings-nav-btn[data-sec=audio]");
    const fill = (id) => page.$eval("#" + id, (el) => parseFloat(el.style.getPropertyValue("--fill")));
    // The desktop slider runs 0..150 %: its fill at each value, dragged and then drawn again
    // from the saved profile (a redraw of the section).
    const rows = [];
    for (const pct of [0, 50, 100, 150]) {
      await page.locator("#aud-vol-desktop").fill(String(pct));
      const dragged = await fill("aud-vol-desktop");
      await page.evaluate(() => syncAudioSettingsUI());
      rows.push([pct, dragged, await fill("aud-vol-desktop"), await page.textContent("#aud-vol-val-desktop")]);
    }
    const want = [0, 50, 100, 150].map((pct) => [pct, (pct / 150) * 100, (pct / 150) * 100, pct + "%"]);
    const round = (r) => r.map((v) => (typeof v === "number" ? Math.round(v * 100) / 100 : v));
    assert.deepStrictEqual(rows.map(round), want.map(round));
    // The others, as drawn: microphone 0..200 at 100 %, bit rate 5..50 at 20, buffer 30..180 at 120.
    assert.deepStrictEqual([await fill("aud-vol-mic"), await fill("aud-vol-game")].map(Math.round), [50, 67]);
    await page.click(".settings-nav-btn[data-sec=quality]");
    assert.deepStrictEqual([await fill("set-bitrate"), await fill("set-buffer")].map(Math.round), [33, 60]);
    await session.screenshot(page, "shell-slider-fills");
  });

  await t.test("an accessibility scan finds no unnamed control", async () => {
    await loadWithHotkeys(page, hotkeys(3, TWO_KEYS));
    await page.click(".rail-btn[data-tab=settings]");
    assert.deepStrictEqual(await unnamedControls(page), []);
    const groups = await groupNames(page);
    for (const name of ["Encoder", "Resolution", "Frame Rate"]) assert.ok(groups.includes(name), name + " in " + groups);
  });

  assert.ok((await app.windows()).some((w) => w.label === "main"));
  session.check(assert);
});
