// The editor's export against the real application in headless Chromium (the http host, the
// real back end, ffmpeg-made clips): the lossless trim of a library clip, checked by ffprobe,
// with the project's exported path and the hub's finished edit; a composited render of a 9:16
// project from an imported file with a text layer at rate 2, checked by ffprobe and by a frame
// of the file, then listed by the library with its real facts; a render's sound on its
// picture's time (a clip of clicks, each with a white picture, read back track by track); the
// failures (an output folder that cannot be written, a render too large to save, a sound that
// cannot start); and, on the media recorder's road (Chromium's encoders hidden from the page), a
// stalled render, a hidden page and the keys and closing held back while a render runs; each
// picture of a render in both engines is editor_export_frames.test.js's. Screenshots of the dialog before, during and after a render go to the build
// folder. The files the render makes, read alone, are editor_export_files.test.js's.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");
const { probe, meanVolume, soundOnsets, whiteFrames, packets, pictureEnd, soundEnd, nearestFrameTime, frameAt } =
  require("./media_probe.js");

const stamp = Date.now();
const TEN = "Ten_" + stamp + ".mp4";
const THREE = "Three_" + stamp + ".mp4";
const WEBM = "Vp9_" + stamp + ".webm";
const CLICKS = "Clicks_" + stamp + ".mp4";
// The clicks of the CLICKS clip, in its seconds: a 4 ms tone, silence around them, each with
// 0.3 s of white picture from its start.
const CLICK_TIMES = [1, 2, 3];

// H.264 + AAC clips of 3 s and 10 s (a key frame every half second) and a VP9 WebM.
const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edexp-"));
  const av = (secs, out) => execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", String(secs), "-c:v", "libx264", "-preset",
    "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac", "-shortest", "-y", out]);
  av(10, path.join(dir, TEN));
  av(3, path.join(dir, THREE));
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "3", "-c:v",
    "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-an", "-y", path.join(dir, WEBM)]);
  const clicks = CLICK_TIMES.map((c) => "between(t," + c + "," + (c + 0.004) + ")").join("+");
  const flashes = CLICK_TIMES.map((c) => "between(t," + c + "," + (c + 0.3) + ")").join("+");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
    "aevalsrc='if(" + clicks + ",0.9*sin(2*PI*1500*t),0)':s=48000", "-vf", "drawbox=c=white:t=fill:enable='" + flashes + "'",
    "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac", "-shortest", "-y", path.join(dir, CLICKS)]);
  return dir;
})();

const SHOTS = path.join(process.env.ORVEX_BUILD_DIR || path.join(__dirname, "../../build"), "e2e-screenshots");
fs.mkdirSync(SHOTS, { recursive: true });

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");

async function openFromLibrary(page, name) {
  await page.click(".rail-btn[data-tab=library]");
  const card = page.locator("#clip-grid .clip-card").filter({ has: page.locator(".clip-title", { hasText: name.replace(/\.\w+$/, "") }) });
  await card.waitFor({ timeout: 15000 });
  await card.locator("button", { hasText: /^Edit$/ }).click();
  // The stage's duration is the new clip's only once its metadata came (until then it is the
  // last clip's), and with it the project's trim points: set before, they are reset.
  await waitFor(() => page.evaluate((n) => state.edClip && state.edClip.file_name === n && state.edDuration > 0 &&
    Math.abs(state.edDuration - document.getElementById("ed-video").duration) < 0.2, name), 20000, name + " on the stage");
}

// Changes the open project as the inspector would, without its controls.
const edit = (page, fn, arg) => page.evaluate(`(${fn})(state.edProject, ${JSON.stringify(arg)})`);

// Looked for in the page's log of every toast added (edExpToastLog, errors as "error: ..."),
// from where the last wait or clearing left it (edExpToastRead), every 100 ms: a toast shows
// for 3 s, which looks from outside can miss on a busy machine, and so can a look at each
// frame when such a machine draws none for seconds.
async function waitToast(page, pattern, what) {
  try {
    const found = await page.waitForFunction(([source, flags]) => {
      const log = window.edExpToastLog;
      for (let i = window.edExpToastRead; i < log.length; i++) {
        if (!new RegExp(source, flags).test(log[i])) continue;
        window.edExpToastRead = i + 1;
        return log[i];
      }
      return false;
    }, [pattern.source, pattern.flags], { polling: 100 });
    return await found.jsonValue();
  } catch (e) {
    const seen = await page.evaluate(() => window.edExpToastLog || []);
    const video = await page.evaluate(() => window.edTestVideoLog && window.edTestVideoLog.concat([window.edTestVideoNow("now")]))
      .catch(() => null);
    throw new Error("timed out waiting for " + what + " (" + e.message.split("\n")[0] + "); the toasts since the start: " +
      JSON.stringify(seen) + "; the dialog: " + JSON.stringify(await dialog(page)) +
      (video ? "; the stage video's last events [event, page ms, video s, ready state, sound clock]: " + JSON.stringify(video) : ""));
  }
}

// An earlier test's toast may still show: only what the next action says counts.
const clearToasts = (page) => page.evaluate(() => {
  document.querySelectorAll("#toast-area .toast").forEach((t) => t.remove());
  window.edExpToastRead = window.edExpToastLog.length;
});

// Waits for a render's end: null once it is saved. A render that kept no video frame because
// the page drew too few says so and saves nothing: the right answer on a machine too busy to
// draw, so the render is made again from a fresh dialog (`again` resets what the test
// watches), three times at most. After three such renders the dialog is closed and the
// answer is the product's text, for the test to skip with; a page that drew no frame at all
// fails.
const ED_RENDER_DONE = /^Exported “.*” — available in Library & Editor Projects$/;
async function waitRenderSaved(page, again, what) {
  for (let attempt = 1; ; attempt++) {
    const shown = await waitToast(page, new RegExp(ED_RENDER_DONE.source + "|recorded no video frames"), what);
    if (ED_RENDER_DONE.test(shown)) return null;
    const drew = Number((/\(the page drew (\d+)\)/.exec(shown) || [])[1] || 0);
    assert.ok(drew > 0, "the page drew no frame of the render: " + shown);
    await page.evaluate(() => closeExportModal());
    await clearToasts(page);
    if (attempt === 3) return "three renders in a row kept no video frame on this busy machine: " + shown;
    await again();
    await page.click("#ed-export-btn");
    await page.click("#ed-exp-start");
  }
}

// Holds the page's thread 150 ms of every 160 (a display frame now and then) from now until the
// render's status says it is saving (held through the save too, a busy machine's page took
// over two minutes to save); window.edExpBusy is the hold's timer.
// The stage video's events meanwhile go to window.edTestVideoLog (the last 40, with the page's
// time, the video's, its ready state and the editor's sound clock), which a wait that fails shows.
const holdPageWhileRendering = (page) => page.evaluate(() => {
  clearInterval(window.edExpBusy);
  window.edExpBusy = setInterval(() => { const end = performance.now() + 150; while (performance.now() < end); }, 160);
  const video = document.getElementById("ed-video");
  if (video && !video.edTestLogged) {
    video.edTestLogged = true;
    window.edTestVideoLog = [];
    window.edTestVideoNow = (what) => {
      const sound = typeof _edAudioCtx !== "undefined" && _edAudioCtx;
      return [what, Math.round(performance.now()), video.currentTime, video.readyState,
        sound ? sound.state + " " + sound.currentTime.toFixed(3) : "no sound clock"];
    };
    for (const type of ["play", "playing", "pause", "waiting", "stalled", "seeking", "seeked", "ratechange", "error"])
      video.addEventListener(type, () => {
        window.edTestVideoLog.push(window.edTestVideoNow(type));
        window.edTestVideoLog.splice(0, window.edTestVideoLog.length - 40);
      });
  }
  const status = document.getElementById("ed-exp-status");
  const watch = new MutationObserver(() => {
    if (!status.textContent.startsWith("Saving file...")) return;
    clearInterval(window.edExpBusy);
    watch.disconnect();
  });
  watch.observe(status, { childList: true, characterData: true, subtree: true });
});

// The dialog's visible state.
const dialog = (page) => page.evaluate(() => ({
  open: !document.getElementById("ed-export-modal").hidden,
  mode: document.getElementById("ed-exp-mode").value,
  losslessOffered: !document.querySelector('#ed-exp-mode option[value="lossless"]').disabled,
  progress: !document.getElementById("ed-exp-progress-wrap").hidden,
  status: document.getElementById("ed-exp-status").textContent,
  pct: document.getElementById("ed-exp-pct").textContent,
  start: document.getElementById("ed-exp-start").textContent,
  startDisabled: document.getElementById("ed-exp-start").disabled,
}));

test("the editor's export", async (t) => {
  // The render takes the blur off the dialog's glass while it plays, which the first render checks.
  const session = await startSession({ glass: true });
  t.after(() => session.close());
  const folder = clipsFolder(session);
  fs.mkdirSync(folder, { recursive: true });
  for (const name of [TEN, THREE, WEBM, CLICKS]) fs.copyFileSync(path.join(made, name), path.join(folder, name));
  const page = await session.open();
  await waitFor(() => page.evaluate(() => (state.clips || []).length === 4), 20000, "the clips listed");
  // Every toast, however soon it went: for the waits, and for a failure's message.
  await page.evaluate(() => {
    window.edExpToastLog = [];
    window.edExpToastRead = 0;
    new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => window.edExpToastLog.push(
      (n.classList.contains("err") ? "error: " : "") + n.textContent))))
      .observe(document.getElementById("toast-area"), { childList: true });
  });

  await t.test("the dialog asks for a clip, and offers lossless only for an MP4 of the library", async () => {
    await page.click(".rail-btn[data-tab=editor]");
    await page.evaluate(() => startNewEditorProject());
    await waitFor(() => page.evaluate(() => state.editorView === "workspace"), 10000, "the workspace");
    if (!(await page.evaluate(() => !!state.edClip))) {
      await page.click("#ed-export-btn");
      await waitToast(page, /^error: Add a clip to the timeline first$/, "the no-clip toast");
      assert.strictEqual((await dialog(page)).open, false);
    }
    await openFromLibrary(page, WEBM);
    await page.click("#ed-export-btn");
    let d = await dialog(page);
    assert.deepStrictEqual([d.open, d.mode, d.losslessOffered, d.progress, d.pct], [true, "render", false, false, "0%"]);
    await page.click("#ed-exp-cancel");
    assert.strictEqual((await dialog(page)).open, false);

    await openFromLibrary(page, TEN);
    await page.click("#ed-export-btn");
    d = await dialog(page);
    assert.deepStrictEqual([d.mode, d.losslessOffered], ["lossless", true]);
    assert.strictEqual(await page.inputValue("#ed-exp-name"), await page.evaluate(() => state.edProject.name));
    await page.click("#ed-exp-close");
    assert.strictEqual((await dialog(page)).open, false);
  });

  await t.test("a lossless trim 2-6 through the back end", async () => {
    await edit(page, (p) => { p.trimIn = 2; p.trimOut = 6; p.textLayers = [{ id: "ignored", text: "x", start: 0, end: 9 }]; });
    await page.click("#ed-export-btn");
    await page.selectOption("#ed-exp-mode", "lossless");
    await page.fill("#ed-exp-name", "My Clip - Final!");
    await page.click("#ed-exp-start");
    await waitToast(page, /^Exported “My Clip - Final!” — available in Library & Editor Projects$/, "the export's toast");
    const proj = await page.evaluate(() => JSON.parse(JSON.stringify(state.edProject)));
    assert.match(path.basename(proj.exportedPath), /^Edited_My_Clip___Final__?\d{13}\.mp4$/);
    assert.strictEqual(proj.name, "My Clip - Final!");
    assert.strictEqual(await page.inputValue("#ed-project-name"), "My Clip - Final!");
    const facts = probe(proj.exportedPath);
    const secs = Number(facts.format.duration);
    assert.ok(secs > 3.9 && secs < 4.7, "about 4 s (up to a GOP more): " + secs);
    assert.strictEqual((await dialog(page)).open, false);
    const stored = await page.evaluate((id) => state.editorProjects.find((p) => p.id === id), proj.id);
    assert.strictEqual(stored.exportedPath, proj.exportedPath);
    await page.click("#ed-back-projects");
    await waitFor(() => page.evaluate(() => document.querySelectorAll("#ed-exports-grid .ed-hub-card, #ed-exports-grid > *").length > 0 &&
      document.getElementById("ed-exports-grid").textContent.includes("My Clip - Final!")), 15000, "the hub's finished edit");
  });

  await t.test("an output folder that cannot be written: the back end's text, the dialog stays", async () => {
    await openFromLibrary(page, TEN);
    const blocker = path.join(session.app.sandbox.root, "a-file");
    fs.writeFileSync(blocker, "x");
    await page.evaluate((dir) => { state.outputDir = dir; }, path.join(blocker, "sub"));
    await page.click("#ed-export-btn");
    await page.selectOption("#ed-exp-mode", "lossless");
    await page.click("#ed-exp-start");
    const shown = await waitToast(page, /^error: /, "the failure");
    assert.match(shown, /Not a directory|File exists|exists/i);
    const d = await dialog(page);
    assert.deepStrictEqual([d.open, d.progress, d.status, d.pct, d.start, d.startDisabled],
      [true, true, "Trimming MP4...", "60%", "Export Now", false]);
    await page.evaluate(() => { state.outputDir = ""; });
    await page.click("#ed-exp-cancel");
  });

  // The sound keeps the picture's time whatever the machine keeps of the picture: it starts with
  // the first picture and ends with the last (within one audio frame), and a click of the
  // source is where the range puts it; on a free page, on one held busy (its thread held 150 ms
  // of every 160 while the render plays, so that display frames come late and few), and on one
  // whose stage video's time runs ahead of the picture it shows, as a playing video's does on a
  // busy machine whose pictures come late (here 0.3 s ahead while it plays).
  const SYNC_CASES = [["a free page", "free"], ["a page held busy", "busy"], ["a stage whose time runs ahead of its picture", "ahead"]];
  for (const [label, how] of SYNC_CASES) {
    const busy = how === "busy";
    await t.test("a render's sound starts and ends with its picture, and a click is at its time in the range: " + label,
      async (st) => {
        const tIn = 0.5;
        if (how === "free") {
          await openFromLibrary(page, CLICKS);
          await edit(page, (p, tIn) => {
            p.trimIn = tIn;
            p.trimOut = 3.5;
            p.adjust.contrast = 20;
            p.textLayers = [{ id: "txt_sync", text: "ICE SHOT ✓ 日本 🎯", start: 0, end: 4, x: 50, y: 50, fontSize: 72,
              anim: "none", bgOpacity: 50, bgColor: "#101820", bgRadius: 8 }];
          }, tIn);
          await shootStageAt(2);
        }
        await clearToasts(page);
        if (busy) await holdPageWhileRendering(page);
        if (how === "ahead") await page.evaluate(() => {
          const video = document.getElementById("ed-video");
          const time = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
          Object.defineProperty(video, "currentTime", { configurable: true,
            get() { const t = time.get.call(this); return this.paused || this.seeking ? t : t + 0.3; },
            set(t) { time.set.call(this, t); } });
        });
        await page.click("#ed-export-btn");
        await page.click("#ed-exp-start");
        const gaveUp = await waitRenderSaved(page, async () => { if (busy) await holdPageWhileRendering(page); },
          "the render's toast");
        await page.evaluate(() => {
          clearInterval(window.edExpBusy);
          delete document.getElementById("ed-video").currentTime;
        });
        if (gaveUp) return st.skip(gaveUp);
        const out = await page.evaluate(() => state.edProject.exportedPath);
        if (how === "free") sideBySide(out, 2 - tIn);
        // How far the stage's picture may be from the file's time and still be drawn, and one
        // source frame more (the stage shows the frame that began before its time).
        const slack = await page.evaluate(() => ED_EXP_IN_STEP_S + 1 / 30);
        checkSoundOnPicture(st, out, tIn, slack);
      });
  }

  // The editor's stage at source time `secs`, shot for a look beside the file's frame of that moment.
  async function shootStageAt(secs) {
    await page.evaluate((secs) => new Promise((resolve) => {
      const video = document.getElementById("ed-video");
      video.addEventListener("seeked", () => { renderEditorFrameAt(secs); requestAnimationFrame(() => requestAnimationFrame(resolve)); },
        { once: true });
      video.currentTime = secs;
    }), secs);
    await page.locator("#ed-canvas").screenshot({ path: path.join(SHOTS, "editor-export-text-stage.png") });
  }

  // The stage and the file's frame of the same moment side by side, each 640 wide.
  function sideBySide(out, secs) {
    execFileSync("ffmpeg", ["-v", "error", "-i", path.join(SHOTS, "editor-export-text-stage.png"), "-ss",
      String(nearestFrameTime(out, secs)), "-i", out, "-filter_complex", "[0:v]scale=640:-2[a];[1:v]scale=640:-2[b];" +
      "[a][b]hstack=inputs=2", "-frames:v", "1", "-y", path.join(SHOTS, "editor-export-text-side-by-side.png")]);
  }

  // Both tracks of a render of the CLICKS clip from tIn, read back with ffprobe and ffmpeg; a
  // picture may show the source up to `slack` seconds from its time in the file.
  function checkSoundOnPicture(st, out, tIn, slack) {
    const video = packets(out, "v:0");
    const audio = packets(out, "a:0");
    // The sound's end, and its audio frame: the samples of its last decoded frame.
    const { end: audioEnd, frame } = soundEnd(out);
    assert.ok(frame > 0.005 && frame <= 0.12, "an audio frame: " + frame);
    const videoEnd = pictureEnd(out);
    const clicks = soundOnsets(out).filter((c) => c < audioEnd - 0.05);
    const expected = CLICK_TIMES.map((c) => c - tIn);
    const offsets = clicks.map((c, i) => c - expected[i]);
    // Each click's white picture: the first white frame the file kept from it, and the frame
    // before (the picture turned white between the two); null where the file kept none.
    const frames = whiteFrames(out);
    const flashes = clicks.map((c) => {
      const at = frames.findIndex(([time, white], i) => white && i > 0 && !frames[i - 1][1] && time > c - 0.3 && time < c + 0.3);
      return at > 0 ? [frames[at - 1][0], frames[at][0]] : null;
    });
    st.diagnostic("frames kept " + video.length + ", video " + (videoEnd - video[0][0]).toFixed(3) + " s from " +
      video[0][0].toFixed(3) + ", audio " + (audioEnd - audio[0][0]).toFixed(3) + " s from " + audio[0][0].toFixed(3) +
      ", audio frame " + frame.toFixed(4) + " s, click offsets " + offsets.map((o) => o.toFixed(3)).join(" ") +
      " s, clicks " + clicks.map((c) => c.toFixed(3)).join(" ") + " s, white pictures " + JSON.stringify(flashes));
    assert.deepStrictEqual(clicks.length, expected.length, "every click once: " + JSON.stringify(clicks));
    assert.ok(Math.abs(audio[0][0] - video[0][0]) <= frame, "the sound starts with the first picture: " +
      audio[0][0] + " vs " + video[0][0]);
    assert.ok(Math.abs(audioEnd - videoEnd) <= frame, "the sound ends with the last picture: " + audioEnd + " vs " + videoEnd);
    // Each click where the range puts it (within an audio frame and the display frame the
    // recording starts in), and within its white picture where the file kept it. A picture is
    // stamped with the stage video's time when it is drawn, and the frame a playing video
    // draws is the one its compositor chose for the coming display frame: one source frame
    // (1/30 s) after that time in about two draws of three, one before now and then. So a
    // white picture may begin up to one source frame before its click, or after it.
    assert.ok(offsets.every((o) => Math.abs(o) <= frame + 1 / 30), "the clicks' offsets from the range's times: " + offsets);
    const drawn = frame + 1 / 30;
    clicks.forEach((c, i) => assert.ok(!flashes[i] || (c > flashes[i][0] - drawn && c <= flashes[i][1] + drawn),
      "click " + c + " against its white picture " + JSON.stringify(flashes[i])));
    // Every picture the file kept is white where the range's source is white at its time (but
    // within the slack of a flash's start or end): a picture shown late is caught wherever it
    // falls, not only at a flash's first kept picture.
    const flash = (time) => expected.some((c) => time >= c && time < c + 0.3);
    const wrong = frames.filter(([time, white]) => white !== flash(time) && flash(time - slack) === flash(time) &&
      flash(time + slack) === flash(time));
    assert.deepStrictEqual(wrong, [], "pictures white where the range is not, or not white where it is");
  }

  await t.test("a 9:16 render from an imported file, text layer, rate 2", async (st) => {
    await page.click(".rail-btn[data-tab=editor]");
    await page.evaluate(() => startNewEditorProject());
    await page.setInputFiles("#ed-import-file", path.join(made, THREE));
    await waitFor(() => page.evaluate((n) => state.edClip && state.edClip.file_name === n && state.edDuration > 2.9, THREE),
      20000, "the imported clip");
    await edit(page, (p) => {
      p.aspect = "9:16";
      p.speed.rate = 2;
      p.trimIn = 0;
      p.trimOut = 3;
      p.textLayers = [{ id: "txt_a", text: "GG", start: 0, end: 3, x: 50, y: 20, fontSize: 40, color: "#ffffff",
        bgColor: "#ff00ff", bgOpacity: 100, bgRadius: 0, anim: "none", shadow: false }];
    });
    await page.evaluate(() => renderEditorFrameAt(1));
    const preview = await page.evaluate(() => {
      const stage = document.getElementById("ed-canvas").getBoundingClientRect();
      const el = document.querySelector("#ed-text-stage > *").getBoundingClientRect();
      return { x: (el.left + el.width / 2 - stage.left) / stage.width, y: (el.top + el.height / 2 - stage.top) / stage.height };
    });
    await page.click("#ed-export-btn");
    let d = await dialog(page);
    assert.deepStrictEqual([d.mode, d.losslessOffered], ["render", false]);
    await session.screenshot(page, "editor-export-before");
    // Every (status, percentage, the dialog's backdrop filter, the stage's opacity) the dialog
    // shows, in order.
    await page.evaluate(() => {
      window.edExpSeen = [];
      const note = () => window.edExpSeen.push([document.getElementById("ed-exp-status").textContent,
        document.getElementById("ed-exp-pct").textContent,
        getComputedStyle(document.getElementById("ed-export-modal")).backdropFilter,
        getComputedStyle(document.getElementById("ed-stage-area")).opacity]);
      new MutationObserver(note).observe(document.getElementById("ed-exp-progress-wrap"), { subtree: true, childList: true, characterData: true });
    });
    await clearToasts(page);
    const toastsBefore = await page.evaluate(() => window.edExpToastLog.length);
    await page.click("#ed-exp-start");
    const busy = await waitRenderSaved(page, () => page.evaluate(() => { window.edExpSeen = []; }), "the render's toast");
    if (busy) return st.skip(busy);
    await session.screenshot(page, "editor-export-after");
    assert.strictEqual(await page.evaluate(() => state.edRenderActive), false);

    // A retried render's first change (its percentage reset) still shows the last status of
    // the attempt before it: the render's own statuses start at its first "Rendering".
    const changes = await page.evaluate(() => window.edExpSeen);
    const seen = changes.slice(Math.max(0, changes.findIndex(([status]) => status.startsWith("Rendering"))));
    const saving = seen.findIndex(([status]) => status === "Saving file...");
    assert.ok(saving > 0, JSON.stringify(seen));
    for (const [status, pct] of seen.slice(0, saving)) assert.ok(parseInt(pct, 10) <= 99, status + " " + pct);
    assert.ok(seen.slice(saving).every(([, pct]) => pct === "100%"));
    // While the render plays nothing blurs the moving stage and the stage itself isn't shown;
    // both come back after it.
    const playing = seen.slice(0, saving).filter(([, pct]) => parseInt(pct, 10) > 0);
    assert.ok(playing.length > 0 && playing.every(([, , blur, shown]) => blur === "none" && shown === "0"),
      JSON.stringify(seen));
    assert.deepStrictEqual(await page.evaluate(() => [document.body.classList.contains("ed-exp-rendering"),
      getComputedStyle(document.getElementById("ed-export-modal")).backdropFilter,
      getComputedStyle(document.getElementById("ed-stage-area")).opacity]), [false, "blur(6px)", "1"]);

    const out = await page.evaluate(() => state.edProject.exportedPath);
    const firstType = await page.evaluate(() => ED_EXP_FORMATS.find((f) => MediaRecorder.isTypeSupported(f.type)).ext);
    assert.ok(out.endsWith("." + firstType), out);
    const facts = probe(out);
    const video = facts.streams.find((s) => s.codec_type === "video");
    assert.ok(video, "a video stream: " + JSON.stringify(facts) + " " + fs.statSync(out).size + " bytes");
    assert.deepStrictEqual([video.width, video.height], [720, 1280]);
    // H.264 wherever the recorder encodes it (VP9's software encoder keeps under half of a
    // 720 x 1280 render's frames even on an idle machine).
    const h264 = await page.evaluate(() => ["video/mp4;codecs=avc1.42E01E,mp4a.40.2", "video/mp4;codecs=avc1.42E01E,opus"]
      .some((type) => MediaRecorder.isTypeSupported(type)));
    if (h264) assert.strictEqual(video.codec_name, "h264");
    // What the render said it kept is what the file holds, by ffprobe's count.
    const kept = Number(execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
      "stream=nb_read_packets", "-of", "csv=p=0", out]).toString().trim());
    // Only this render's word: an earlier render's (the page held busy) is still in the log.
    const said = (await page.evaluate((from) => window.edExpToastLog.slice(from), toastsBefore))
      .filter((text) => text.startsWith("error: The render kept ")).pop();
    if (said) {
      assert.strictEqual(Number(/^error: The render kept (\d+) of/.exec(said)[1]), kept, said);
      // On a machine that busy the clip played slower than its rate: the file's length and its
      // frames follow the machine, not the project.
      return st.skip("the render said: " + said);
    }
    const secs = Number(facts.format.duration);
    assert.ok(secs > 1.2 && secs < 2.1, "about 1.5 s: " + secs);
    assert.ok(facts.streams.some((s) => s.codec_type === "audio"), "an audio stream");
    assert.ok(meanVolume(out) > -50, "the sound is not silent: " + meanVolume(out));
    // The text's backdrop where the preview places the text.
    const px = frameAt(out, 0.6, 720, 1280);
    const [r, g, b] = px(Math.round(preview.x * 720), Math.round(preview.y * 1280));
    assert.ok(r > 180 && g < 90 && b > 180, "the magenta backdrop at the preview's place: " + [r, g, b]);
    assert.ok(Math.abs(preview.x - 0.5) < 0.03 && Math.abs(preview.y - 0.2) < 0.03, JSON.stringify(preview));

    await waitFor(() => page.evaluate((p) => state.clips.some((c) => c.file_path === p), out), 15000, "the render listed");
    const listed = await page.evaluate((p) => state.clips.find((c) => c.file_path === p), out);
    if (out.endsWith(".mp4")) {
      assert.ok(Math.abs(listed.duration_secs - secs) < 0.1, listed.duration_secs + " vs " + secs);
      assert.deepStrictEqual([listed.width, listed.height], [720, 1280]);
    }
    assert.strictEqual(listed.size_bytes, fs.statSync(out).size);
  });

  // Starts a render of the open project (the imported 3 s clip) and answers when it runs.
  async function startRender() {
    await clearToasts(page);
    await page.click("#ed-export-btn");
    await page.click("#ed-exp-start");
  }

  await t.test("a render too large to save is refused before it starts", async () => {
    await edit(page, (p) => { p.speed.rate = 1; p.trimOut = 400; });
    await startRender();
    await waitToast(page, /^error: This render would be about 477 MB, more than the 384 MB/, "the size refusal");
    const d = await dialog(page);
    assert.deepStrictEqual([d.open, d.start, d.startDisabled], [true, "Export Now", false]);
    assert.strictEqual(await page.evaluate(() => document.querySelectorAll(".ed-comp-drawing-canvas").length), 0);
    await edit(page, (p) => { p.trimOut = 3; p.speed.rate = 2; });
    await page.click("#ed-exp-cancel");
  });

  // A decode of the clip's sound that never answers (as WebKitGTK's now and then):
  //   first: only the first decode is silent, and the second, made beside it, gives the sound;
  //   every: no decode answers, and the render fails clearly instead of holding the dialog.
  const silentDecodes = [
    ["first", "a sound decode that never answers gets a second one beside it, and the render has its sound"],
    ["every", "a render whose sound decodes never answer fails clearly"],
  ];
  for (const [which, label] of silentDecodes) {
    await t.test(label, async (st) => {
      await page.evaluate((which) => {
        const keep = BaseAudioContext.prototype.decodeAudioData;
        window.edTestDecode = { keep, contexts: [] };
        BaseAudioContext.prototype.decodeAudioData = function (bytes) {
          const first = window.edTestDecode.contexts.push(this) === 1;
          return which === "every" || first ? new Promise(() => {}) : keep.call(this, bytes);
        };
      }, which);
      st.after(() => page.evaluate(() => { BaseAudioContext.prototype.decodeAudioData = window.edTestDecode.keep; }));
      await page.evaluate(() => { state.edProject.exportedPath = null; });
      await startRender();
      if (which === "every") {
        await waitToast(page, /^error: The clip's sound could not be decoded for the render: the decoder gave no answer in \d+ s$/,
          "the decoder's failure");
        assert.strictEqual(await page.evaluate(() => state.edRenderActive || _edIsRenderingExport), false);
        const d = await dialog(page);
        assert.deepStrictEqual([d.open, d.start, d.startDisabled], [true, "Export Now", false]);
        await page.click("#ed-exp-cancel");
        return;
      }
      const busy = await waitRenderSaved(page, () => {}, "the render's toast");
      if (busy) return st.skip(busy);
      const contexts = await page.evaluate(() => window.edTestDecode.contexts.length >= 2 &&
        window.edTestDecode.contexts[0] !== window.edTestDecode.contexts[1]);
      assert.ok(contexts, "the second decode is a fresh context's");
      const out = await page.evaluate(() => state.edProject.exportedPath);
      assert.ok(probe(out).streams.some((s) => s.codec_type === "audio"), "an audio stream in " + out);
      assert.ok(meanVolume(out) > -50, "the sound is not silent: " + meanVolume(out));
    });
  }

  // The rest of the cases are the media recorder's road, which an engine without the encoders
  // takes: it plays the range in real time, so a sound that does not start, a stage that stalls,
  // a page that gets no display frame and a hidden page hold or fail it. Chromium has the encoders, and is made to answer
  // that it has none.
  await page.evaluate(() => {
    window.edTestConfigs = edEncConfigs;
    edEncConfigs = async () => null;
  });

  await t.test("a sound that does not start fails the recorded render clearly", async () => {
    await page.evaluate(async () => {
      ensureEditorAudioGraph();
      await _edAudioCtx.suspend();
      _edAudioCtx.resume = () => Promise.resolve();
    });
    await startRender();
    await waitToast(page, /^error: The editor's sound could not start \(its audio context is suspended\)$/, "the sound failure");
    await page.evaluate(async () => { delete _edAudioCtx.resume; await _edAudioCtx.resume(); });
    assert.strictEqual(await page.evaluate(() => state.edRenderActive || _edIsRenderingExport), false);
    await page.click("#ed-exp-cancel");
  });

  await t.test("a stalled render fails after 5 s and stops its recorder", async () => {
    // The sound runs on its own clock whatever the stage does: only a render longer than the
    // stall's bound can see the stage stand still that long, and on a busy machine, whose page
    // gets its turns late, the watchdog counts a late look as two of its intervals at most, so
    // the render is more than twice the bound (12 s here, at rate 0.25).
    await edit(page, (p) => { p.speed.rate = 0.25; });
    await page.evaluate(() => {
      const video = document.getElementById("ed-video");
      video.play = () => Promise.resolve(); // never plays: the time stands still
    });
    await startRender();
    await waitToast(page, /^error: The render stalled: the video has not advanced for 5 seconds$/, "the stall");
    assert.strictEqual(await page.evaluate(() => state.edExport.render), null);
    assert.strictEqual(await page.evaluate(() => document.querySelectorAll(".ed-comp-drawing-canvas").length), 0);
    const d = await dialog(page);
    assert.deepStrictEqual([d.open, d.start, d.startDisabled], [true, "Export Now", false]);
    await page.evaluate(() => { delete document.getElementById("ed-video").play; });
    await edit(page, (p) => { p.speed.rate = 2; });
    await page.click("#ed-exp-cancel");
  });

  // A render whose first display frame the page gets late holds, then ends: its video can
  // neither start nor move meanwhile, which is the page's wait, not a stall of the video.
  //   late: the frame comes 6 s late;
  //   held: the frame finds its video seeking (as a media pipeline that takes its time to come
  //         to the render's rate), then the page's thread is held 6 s, so that the watchdog's
  //         next look comes as late.
  const lateFrames = [
    ["late", "a page that draws no frame for longer than the stall's bound holds the render, which then ends"],
    ["held", "a page whose thread is held for longer than the stall's bound holds the render, which then ends"],
  ];
  for (const [how, label] of lateFrames) {
    await t.test(label, async (st) => {
      await page.evaluate((how) => {
        const raf = window.requestAnimationFrame;
        window.edTestRaf = raf;
        let held = false;
        window.requestAnimationFrame = (fn) => {
          const render = state.edExport.render;
          if (held || !render || !render.live) return raf.call(window, fn);
          held = true;
          if (how === "late") return setTimeout(() => raf.call(window, fn), 6000);
          return raf.call(window, (at) => {
            document.getElementById("ed-video").currentTime += 0.25;
            fn(at);
            const end = performance.now() + 6000;
            while (performance.now() < end);
          });
        };
      }, how);
      let gaveUp;
      try {
        await startRender();
        gaveUp = await waitRenderSaved(page, async () => {}, "the render's toast");
      } finally {
        await page.evaluate(() => { window.requestAnimationFrame = window.edTestRaf; });
      }
      if (gaveUp) st.skip(gaveUp);
    });
  }

  await t.test("a hidden page pauses the video and the file's time, and both resume", async (st) => {
    await page.evaluate(() => {
      window.edExpHidden = false;
      Object.defineProperty(document, "hidden", { configurable: true, get: () => window.edExpHidden });
      // The page hides itself the moment the next render plays: on a busy machine the whole 1.5 s
      // render can pass between two looks from outside. Not near the range's end on the file's
      // time, which the render's clock runs and the stage video's time lags on a busy machine: a
      // render whose file time has reached its end ends and saves, hidden or not. Answers
      // "ended" where the page got no turn inside the range and the render ended unhidden.
      window.edExpHideInRange = () => new Promise((resolve) => {
        let began = false;
        const timer = setInterval(() => {
          const render = state.edExport.render;
          if (!render) {
            if (began) clearInterval(timer), resolve("ended");
            return;
          }
          began = true;
          if (!render.open || render.video.paused) return;
          if (edExpFileTime(render) > render.plan.timeline.length - 0.3) return;
          clearInterval(timer);
          window.edExpHidden = true;
          document.dispatchEvent(new Event("visibilitychange"));
          resolve("hidden");
        }, 5);
      });
    });
    // The page is shown again whatever this case finds, so that the next one renders on a shown page.
    st.after(() => page.evaluate(() => { window.edExpHidden = false; delete document.hidden; }));
    // A render that ended unhidden is saved and made again, three times at most.
    for (let attempt = 1; ; attempt++) {
      const hiding = page.evaluate(() => Promise.race([window.edExpHideInRange(),
        new Promise((r) => setTimeout(() => r("never"), 60000))]));
      await startRender();
      const hidden = await hiding;
      assert.notStrictEqual(hidden, "never", "the render never played");
      if (hidden === "hidden") break;
      const busy = await waitRenderSaved(page, async () => {}, "the unhidden render's toast");
      await page.evaluate(() => closeExportModal());
      if (attempt === 3) return st.skip("three renders in a row ended before the page got a turn inside their range" +
        (busy ? ": " + busy : ""));
    }
    const held = await page.evaluate(() => {
      const render = state.edExport.render;
      return [document.getElementById("ed-video").paused, render.open, render.recorder ? render.recorder.state : "paused"];
    });
    assert.deepStrictEqual(held, [true, false, "paused"]);
    await session.screenshot(page, "editor-export-during");
    // While the render runs, the editor's keys and the dialog's closing are held back.
    const before = await page.evaluate(() => JSON.stringify([state.edProject.cuts, state.edProject.textLayers, state.edProject.trimOut]));
    for (const key of ["Space", "b", "Delete", "Control+z", "Escape"]) await page.keyboard.press(key);
    await page.evaluate(() => { closeExportModal(); document.getElementById("ed-exp-cancel").click(); document.getElementById("ed-exp-close").click(); });
    const d = await dialog(page);
    assert.deepStrictEqual([d.open, d.start, d.startDisabled], [true, "Exporting...", true]);
    assert.strictEqual(await page.evaluate(() => state.edRenderActive && _edIsRenderingExport), true);
    assert.strictEqual(await page.evaluate(() => JSON.stringify([state.edProject.cuts, state.edProject.textLayers, state.edProject.trimOut])), before);
    assert.strictEqual(await page.evaluate(() => document.getElementById("ed-video").paused), true, "Space left the video alone");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 6000))); // longer than the stall bound
    assert.strictEqual(await page.evaluate(() => !!state.edExport.render), true, "still running while hidden");
    await page.evaluate(() => { window.edExpHidden = false; document.dispatchEvent(new Event("visibilitychange")); });
    // The resumed render ends as any render does: saved, or, on a machine too busy to encode
    // what the page drew, with the product's text (made again from a fresh dialog, as above).
    const busy = await waitRenderSaved(page, async () => {}, "the resumed render's toast");
    await page.evaluate(() => { delete document.hidden; });
    if (busy) st.skip(busy);
  });

  await t.test("a render on a page too busy to draw says what it kept before the file is saved", async (st) => {
    await page.evaluate(() => {
      closeExportModal();
      window.edExpSaid = [];
      new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => window.edExpSaid.push(
        [n.textContent, document.getElementById("ed-exp-status").textContent]))))
        .observe(document.getElementById("toast-area"), { childList: true });
    });
    await holdPageWhileRendering(page);
    await startRender();
    const busy = await waitRenderSaved(page, async () => {
      await page.evaluate(() => { window.edExpSaid = []; });
      await holdPageWhileRendering(page);
    }, "the render's end");
    if (busy) {
      await page.evaluate(() => clearInterval(window.edExpBusy));
      return st.skip(busy);
    }
    const said = await page.evaluate(() => { clearInterval(window.edExpBusy); return window.edExpSaid; });
    const kept = said.find(([text]) => text.startsWith("The render kept "));
    assert.ok(kept, "what the render kept is said: " + JSON.stringify(said));
    assert.match(kept[0], /^The render kept \d+ of \d+ frames \(\d+ %, about \d+ per second\): the machine was too busy/);
    assert.strictEqual(kept[1], kept[0] + " Saving file...", "said while saving, before the file is written");
    assert.ok(said.indexOf(kept) < said.findIndex(([text]) => text.startsWith("Exported ")));
  });

  session.check(assert);
});
