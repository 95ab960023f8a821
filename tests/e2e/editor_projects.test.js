// The editor's projects against the real back end: the hub drawn from real files of the
// projects folder (one not JSON, one half-written), finished edits linked by path in another
// letter case, the debounced autosave and its stored form, an unwritable projects folder, a
// pending save written before another project opens, the undo stack's depth and an undone
// media-bin pick, a hub Delete that waits for the clip's confirmation and deletes the project
// only once the clip is gone, a project of an
// imported file of an earlier session, the editor's keys and the Discord activity sends.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");
const { watchToasts } = require("./page_checks.js");

// The stored order of a project's members.
const PROJECT_KEYS = ["id", "name", "createdAt", "updatedAt", "exportedPath", "sourcePath", "sourceUrl",
  "sourceFileName", "sourceWidth", "sourceHeight", "sourceFps", "duration", "aspect", "trimIn", "trimOut", "cuts",
  "deletedRanges", "cutTransitions", "transform", "audio", "speed", "animation", "transition", "effect", "filter",
  "adjust", "textLayers"];

// H.264 clips made once per run by ffmpeg and checked with ffprobe.
const CLIPS = { short: { name: "Clip_Short.mp4", secs: 3 }, long: { name: "Clip_Long.mp4", secs: 10 },
  edited: { name: "Edited_Final.mp4", secs: 3 } };
const made = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edproj-"));
  for (const c of Object.values(CLIPS)) {
    const out = path.join(dir, c.name);
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", String(c.secs),
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an", "-y", out]);
    const secs = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out]));
    assert.ok(Math.abs(secs - c.secs) < 0.1, c.name + " lasts " + secs);
  }
  return dir;
})();

const clipsFolder = (session) => path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
const projectsFolder = (session) => path.join(session.app.sandbox.env.LOCALAPPDATA, "Tarnwick", "projects");
const readProject = (session, id) => {
  try { return JSON.parse(fs.readFileSync(path.join(projectsFolder(session), id + ".json"), "utf8")); } catch (e) { return null; }
};
const writeProject = (session, record) =>
  fs.writeFileSync(path.join(projectsFolder(session), record.id + ".json"), JSON.stringify(record));
const since = async (app, from, command) => (await app.invocations()).slice(from).filter((e) => e.command === command);
// The last toast shown since watchToasts, gone or not.
const lastToast = (page) => page.evaluate(() => (window.__toastLog.length ? window.__toastLog[window.__toastLog.length - 1] : null));
const openProject = (page, id) => page.evaluate((i) =>
  openSavedProjectInWorkspace(state.editorProjects.find((p) => p.id === i), null), id);
const openProjectId = (page) => page.evaluate(() => state.edProject && state.edProject.id);
const stageSrc = (page) => page.evaluate(() => $("ed-video").getAttribute("src") || "");
const playable = (page, file) => page.evaluate((f) => convertFileSrc(f), file);
// The stage shows `file` with its metadata loaded, and the open project has been saved since
// invocation `from` (the save its clip's load schedules) with no save left to write.
const settled = async (page, app, file, from) => {
  const src = await playable(page, file);
  await waitFor(async () => {
    const open = await page.evaluate((s) => {
      const video = $("ed-video");
      const idle = video.getAttribute("src") === s && video.readyState >= 1 && state.edDuration > 0 &&
        state.edProject.duration === state.edDuration && _edAutosaveTimer === null &&
        !pushChains.has("save_editor_project") && /^Auto-saved /.test($("ed-autosave-status").textContent);
      return idle ? state.edProject.id : null;
    }, src);
    return open && (await since(app, from, "save_editor_project"))
      .some((e) => e.args.projectId === open && e.outcome === "ok");
  }, 20000, "the clip on the stage");
};
const mark = async (app) => (await app.invocations()).length;

test("editor projects, hub and undo as a user meets them", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const { app } = session;
  const clips = clipsFolder(session);
  fs.mkdirSync(clips, { recursive: true });
  for (const key of ["short", "long"]) fs.copyFileSync(path.join(made, CLIPS[key].name), path.join(clips, CLIPS[key].name));
  const shortPath = path.join(clips, CLIPS.short.name);
  const longPath = path.join(clips, CLIPS.long.name);
  const editedPath = path.join(clips, CLIPS.edited.name);
  fs.mkdirSync(projectsFolder(session), { recursive: true });
  fs.writeFileSync(path.join(projectsFolder(session), "proj_broken.json"), "{ not json");
  // Written by hand: only a scale in its transform, no audio record, a member of its own.
  writeProject(session, { id: "proj_1_scal", name: "Scaled Draft", updatedAt: 1000, sourcePath: longPath,
    sourceFileName: CLIPS.long.name, duration: 10, trimIn: 0, trimOut: 10, transform: { scale: 150 },
    textLayers: [{ id: "txt_1_a", text: "Hello", start: 1, end: 3 }], note: "kept" });
  const page = await session.open();
  await watchToasts(page);
  await page.click(".rail-btn[data-tab=editor]");

  await t.test("the hub from the projects folder: one draft, no exports, a file that is not JSON passed over", async () => {
    await waitFor(async () => (await page.textContent("#ed-drafts-count")) === "1 draft", 15000, "the draft");
    assert.strictEqual(await page.textContent("#ed-exports-count"), "0 exports");
    assert.strictEqual(await page.textContent("#ed-exports-grid .ed-hub-empty-title"), "No finished edits yet");
    assert.match(await page.textContent("#ed-exports-grid .ed-hub-empty p"), /^Click ＋ New Project to start editing a clip/);
    const draft = page.locator("#ed-drafts-grid .ed-hub-card");
    assert.strictEqual(await draft.count(), 1);
    assert.strictEqual(await draft.locator(".clip-title").textContent(), "Scaled Draft");
    assert.strictEqual(await draft.locator(".ed-hub-badge").textContent(), "Draft");
    assert.strictEqual(await draft.locator(".ed-hub-tags").textContent(), "1 Text");
    assert.deepStrictEqual(await draft.locator("button").allTextContents(), ["Open in Editor", "Delete"]);
    await waitFor(() => draft.locator("video").evaluate((v) => v.readyState >= 1), 15000, "the thumbnail's metadata");
    await session.screenshot(page, "editor-hub");
    // The tags line of other projects, with the compositor's look and effect names.
    const tags = await page.evaluate(() => [
      null, {}, { textLayers: [{}, {}], cuts: [2], transition: { inType: "fade" }, animation: { outType: "zoom" } },
      { filter: { type: "noir" }, effect: { type: "grain" }, speed: { rate: 1.5 } }, { speed: { rate: 1.02 } },
      { filter: { type: "unknown" } },
    ].map((raw) => summarizeProjectTags(raw && normalizeEditorProject(raw))));
    assert.deepStrictEqual(tags, ["Exported video", "Trimmed Edit", "2 Text • 1 Cut • Transition • Anim",
      "Noir B&W • Film Grain • 1.50x", "Trimmed Edit", "Trimmed Edit"]);
  });

  await t.test("opening the draft fills in its transform; the workspace says editing, the hub idle", async () => {
    const from = await mark(app);
    await page.click("#ed-drafts-grid .ed-hub-card .clip-title");
    await settled(page, app, longPath, from);
    const project = await page.evaluate(() => state.edProject);
    assert.deepStrictEqual(project.transform,
      { scale: 150, x: 0, y: 0, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: "normal" });
    assert.deepStrictEqual(project.audio, { volume: 100, fadeIn: 0, fadeOut: 0, muted: false });
    assert.strictEqual(await stageSrc(page), await playable(page, longPath));
    let sends = await since(app, from, "set_discord_activity_context");
    assert.deepStrictEqual(sends.map((e) => e.args), [{ mode: "editing", editorProject: "Scaled Draft" }]);
    // Its stored form: the members in order, sourceUrl null, its own member last.
    const stored = readProject(session, "proj_1_scal");
    assert.deepStrictEqual(Object.keys(stored), [...PROJECT_KEYS, "note"]);
    assert.strictEqual(stored.sourceUrl, null);
    const back = (await app.invocations()).length;
    await page.click("#ed-back-projects");
    await waitFor(() => page.isVisible("#ed-projects-hub"));
    // The page shows the hub first and sends its activity after: wait for the send.
    sends = await waitFor(async () => {
      const calls = await since(app, back, "set_discord_activity_context");
      return calls.length ? calls : null;
    }, 15000, "the hub's activity send");
    assert.deepStrictEqual(sends.map((e) => e.args), [{ mode: "idle", editorProject: null }]);
  });

  await t.test("a library clip whose path matches an export in another case opens that project", async () => {
    fs.copyFileSync(path.join(made, CLIPS.edited.name), editedPath);
    // The library lists the clip first: this file system tells letter cases apart, so the
    // project's path alone would name no file.
    await waitFor(() => page.evaluate(async (file) => {
      await loadClips();
      return state.clips.some((c) => c.file_path === file);
    }, editedPath), 10000, "the exported clip in the library");
    writeProject(session, { id: "proj_2_fin", name: "Final Cut", updatedAt: 2000, sourcePath: shortPath,
      exportedPath: editedPath.toUpperCase(), duration: 3, trimIn: 0.5, trimOut: 2.5, cuts: [1.5, 2] });
    await page.click("#ed-hub-refresh-btn");
    // The library's clip alone already makes "1 export": wait for the card the project links.
    const card = page.locator("#ed-exports-grid .ed-hub-card");
    await waitFor(async () => (await page.textContent("#ed-exports-count")) === "1 export" &&
      (await card.locator(".ed-hub-badge").allTextContents()).join() === "Editable Project", 15000, "the linked export");
    assert.strictEqual(await card.count(), 1);
    assert.strictEqual(await card.locator(".clip-title").textContent(), "Final Cut");
    assert.strictEqual(await card.locator(".ed-hub-badge").textContent(), "Editable Project");
    assert.strictEqual(await card.locator(".ed-hub-tags").textContent(), "2 Cuts");
    assert.deepStrictEqual(await card.locator("button").allTextContents(), ["Open in Editor", "Folder", "Delete"]);
    await page.click(".rail-btn[data-tab=library]");
    const libCard = page.locator(".clip-card").filter({ has: page.locator(".clip-title", { hasText: "Edited_Final" }) });
    const from = await mark(app);
    await libCard.locator("button", { hasText: "Edit" }).click();
    assert.strictEqual(await lastToast(page), "Loaded \"Final Cut\"");
    await settled(page, app, shortPath, from);
    assert.strictEqual(await openProjectId(page), "proj_2_fin");
    assert.strictEqual(await page.evaluate(() => state.edProject.trimIn), 0.5);
  });

  await t.test("three edits 100 ms apart are stored by one save", async () => {
    const from = await mark(app);
    await page.evaluate(async () => {
      for (const name of ["Edit 1", "Edit 2", "Edit 3"]) {
        state.edProject.name = name;
        scheduleSaveEditorProject();
        await new Promise((r) => setTimeout(r, 100));
      }
    });
    await waitFor(() => (readProject(session, "proj_2_fin") || {}).name === "Edit 3", 10000, "the save");
    await waitFor(() => page.evaluate(() => /^Auto-saved \d\d:\d\d/.test($("ed-autosave-status").textContent)));
    const saves = await since(app, from, "save_editor_project");
    assert.strictEqual(saves.length, 1);
    assert.strictEqual(JSON.parse(saves[0].args.jsonData).name, "Edit 3");
    assert.deepStrictEqual(Object.keys(readProject(session, "proj_2_fin")), PROJECT_KEYS);
  });

  await t.test("a projects folder that cannot be written leaves Saving...", async () => {
    const folder = projectsFolder(session);
    fs.renameSync(folder, folder + ".away");
    fs.writeFileSync(folder, "a file where the folder was");
    try {
      const from = await mark(app);
      await page.evaluate(() => scheduleSaveEditorProject(true));
      await waitFor(async () => (await since(app, from, "save_editor_project")).some((e) => e.outcome === "error"),
        10000, "the failed save");
      await waitFor(() => page.evaluate(() => !pushChains.has("save_editor_project")), 10000, "the page's answer");
      assert.strictEqual(await page.textContent("#ed-autosave-status"), "Saving...");
    } finally {
      fs.rmSync(folder);
      fs.renameSync(folder + ".away", folder);
    }
  });

  await t.test("a change made just before another project opens is stored in its own project", async () => {
    const from = await mark(app);
    await page.evaluate(() => {
      state.edProject.name = "Changed Then Left";
      scheduleSaveEditorProject();
      openSavedProjectInWorkspace(state.editorProjects.find((p) => p.id === "proj_1_scal"), null);
    });
    await waitFor(() => (readProject(session, "proj_2_fin") || {}).name === "Changed Then Left", 10000, "the earlier project's save");
    await settled(page, app, longPath, from);
    assert.strictEqual((readProject(session, "proj_1_scal") || {}).name, "Scaled Draft");
  });

  await t.test("36 recorded actions: 35 undos, then nothing to undo", async () => {
    await page.evaluate(() => {
      for (let i = 0; i < 36; i++) {
        pushEditorUndo();
        state.edProject.name = "n" + i;
      }
    });
    // Each click's toast, noted as it is added: a look right after the click came over 3 s
    // late on a busy machine, when the toast had gone.
    await watchToasts(page);
    const toastOf = (click) => waitFor(() => page.evaluate((n) => window.__toastLog.length >= n && window.__toastLog, click),
      10000, "the toast of click " + click);
    for (let i = 0; i < 35; i++) {
      await page.click("#ed-undo-btn");
      assert.deepStrictEqual((await toastOf(i + 1)).slice(i), ["Undid editor change"], "undo " + (i + 1));
    }
    assert.strictEqual(await page.evaluate(() => state.edProject.name), "n0");
    await page.click("#ed-undo-btn");
    assert.deepStrictEqual((await toastOf(36)).slice(35), ["Nothing to undo"]);
  });

  await t.test("undo after a clip is picked in the media bin puts the earlier clip back on the stage", async () => {
    await page.evaluate(() => switchEditorAssetTab("media"));
    const item = page.locator("#ed-media-grid > *").filter({ hasText: CLIPS.short.name });
    let from = await mark(app);
    await item.click();
    await settled(page, app, shortPath, from);
    assert.strictEqual(await page.evaluate(() => state.edProject.sourcePath), shortPath);
    from = await mark(app);
    await page.click("#ed-undo-btn");
    assert.strictEqual(await page.evaluate(() => state.edProject.sourcePath), longPath);
    await settled(page, app, longPath, from);
    const restored = await page.evaluate(() => ({ trimOut: state.edProject.trimOut, layers: state.edProject.textLayers.length,
      clip: state.edClip.file_path }));
    assert.deepStrictEqual(restored, { trimOut: 10, layers: 1, clip: longPath });
  });

  await t.test("the editor's keys in the workspace, and none while a render runs or a field has the focus", async () => {
    await page.click("#ed-clip-name"); // the focus leaves the buttons
    await page.keyboard.press("Space");
    await waitFor(() => page.evaluate(() => !$("ed-video").paused), 10000, "playback");
    await page.keyboard.press("Space");
    await waitFor(() => page.evaluate(() => $("ed-video").paused), 10000, "the pause");
    const seek = (t) => page.evaluate((s) => new Promise((resolve) => {
      const v = $("ed-video");
      v.addEventListener("seeked", resolve, { once: true });
      v.currentTime = s;
    }), t);
    await seek(5);
    await page.keyboard.press("b");
    assert.deepStrictEqual(await page.evaluate(() => state.edProject.cuts), [5]);
    await seek(7);
    await page.keyboard.press("Delete");
    assert.strictEqual(await page.evaluate(() => state.edProject.trimOut), 5);
    await page.keyboard.press("Control+z");
    assert.strictEqual(await page.evaluate(() => state.edProject.trimOut), 10);
    // A render records the stage: the keys leave the project and the playback alone.
    await page.evaluate(() => { state.edRenderActive = true; });
    for (const key of ["b", "Delete", "Control+z", "Space"]) await page.keyboard.press(key);
    assert.deepStrictEqual(await page.evaluate(() => [state.edProject.cuts, state.edProject.trimOut, $("ed-video").paused]),
      [[5], 10, true]);
    await page.evaluate(() => { state.edRenderActive = false; });
    // Typing a name is typing, not a split.
    await page.click("#ed-project-name");
    await page.keyboard.press("b");
    assert.deepStrictEqual(await page.evaluate(() => state.edProject.cuts), [5]);
    await page.click("#ed-clip-name");
    await page.keyboard.press("Control+z");
    assert.deepStrictEqual(await page.evaluate(() => state.edProject.cuts), []);
  });

  await t.test("a project of an imported file of an earlier session opens without a request for it", async () => {
    writeProject(session, { id: "proj_3_local", name: "Imported Edit", updatedAt: 3000, sourcePath: "local://gone.mp4",
      sourceFileName: "gone.mp4", duration: 4, trimIn: 1, trimOut: 3,
      textLayers: [{ id: "txt_3_a", text: "Kept", start: 1, end: 2 }] });
    await page.click("#ed-back-projects");
    await page.click("#ed-hub-refresh-btn");
    const card = page.locator("#ed-drafts-grid .ed-hub-card").filter({ hasText: "Imported Edit" });
    await waitFor(() => card.count(), 10000, "the imported file's draft");
    assert.strictEqual(await card.locator("video").count(), 0);
    await card.locator("button", { hasText: "Open in Editor" }).click();
    await waitFor(() => page.isVisible("#ed-stage-missing"), 10000, "the missing source");
    assert.strictEqual(await stageSrc(page), "");
    const kept = await page.evaluate(() => ({ in: state.edProject.trimIn, out: state.edProject.trimOut,
      text: state.edProject.textLayers.map((l) => l.text) }));
    assert.deepStrictEqual(kept, { in: 1, out: 3, text: ["Kept"] });
  });

  await t.test("deleting a finished edit waits for the clip's confirmation, then removes both", async () => {
    await page.click("#ed-back-projects");
    const card = page.locator("#ed-exports-grid .ed-hub-card");
    await waitFor(async () => (await page.textContent("#ed-exports-count")) === "1 export");
    const from = await mark(app);
    await card.locator("button", { hasText: "Delete" }).click();
    await waitFor(() => page.isVisible("#confirm-delete-modal"));
    await page.click("#del-cancel-btn");
    assert.deepStrictEqual(await since(app, from, "delete_editor_project"), []);
    assert.ok(readProject(session, "proj_2_fin") && fs.existsSync(editedPath));
    // A clip that cannot be deleted (gone from the disk meanwhile) keeps the project, and says why.
    const aside = editedPath + ".aside";
    fs.renameSync(editedPath, aside);
    await card.locator("button", { hasText: "Delete" }).click();
    await page.click("#del-confirm-btn");
    await waitFor(async () => (await since(app, from, "delete_saved_clip")).length === 1, 10000, "the clip's deletion");
    await waitFor(async () => /^Failed to delete clip: /.test(await lastToast(page)), 10000, "the failure's toast");
    assert.ok(readProject(session, "proj_2_fin"), "the project stays when its clip stays");
    assert.deepStrictEqual(await since(app, from, "delete_editor_project"), []);
    fs.renameSync(aside, editedPath);
    const second = await mark(app);
    await card.locator("button", { hasText: "Delete" }).click();
    await page.click("#del-confirm-btn");
    await waitFor(async () => (await page.textContent("#ed-exports-count")) === "0 exports", 10000, "the deletion");
    assert.strictEqual(readProject(session, "proj_2_fin"), null);
    assert.ok(!fs.existsSync(editedPath));
    const order = (await app.invocations()).slice(second).map((e) => e.command)
      .filter((c) => c === "delete_saved_clip" || c === "delete_editor_project");
    assert.deepStrictEqual(order, ["delete_saved_clip", "delete_editor_project"], "the clip goes first");
    // A draft goes without a question.
    const drafts = (await page.textContent("#ed-drafts-count"));
    await page.locator("#ed-drafts-grid .ed-hub-card").filter({ hasText: "Imported Edit" })
      .locator("button", { hasText: "Delete" }).click();
    await waitFor(async () => (await page.textContent("#ed-drafts-count")) !== drafts, 10000, "the draft's deletion");
    assert.strictEqual(await lastToast(page), "Deleted draft \"Imported Edit\"");
    assert.strictEqual(readProject(session, "proj_3_local"), null);
  });

  session.check(assert);
});
