// The social composer's clip list against the real library, without an account: clips
// larger than the 50 MB a post may carry are marked and can't be chosen, and the line
// beneath points to the editor's trim, which its button opens.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startSession, waitFor } = require("./fixture.js");

const MB = 1048576;

test("the composer marks clips over the post limit", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const folder = path.join(session.app.sandbox.env.USERPROFILE, "Videos", "RirovadUrezovo");
  fs.mkdirSync(folder, { recursive: true });
  const small = path.join(folder, "Clip_Small.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "1",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", small]);
  // Sizes around the limit: a default 30 s clip at 20 Mbps is 55-66 MB. Sparse copies.
  const sizes = { "Clip_AtLimit.mp4": 50 * MB, "Clip_Default.mp4": 58 * MB };
  for (const [name, size] of Object.entries(sizes)) {
    fs.copyFileSync(small, path.join(folder, name));
    fs.truncateSync(path.join(folder, name), size);
  }
  const page = await session.open();
  await page.evaluate(() => loadClips());
  await waitFor(() => page.evaluate(() => state.clips.length === 3), 10000, "the three clips");
  await page.evaluate(() => {
    populateComposerClipsDropdown();
    document.getElementById("soc-composer-card").hidden = false;
  });
  await page.click(".rail-btn[data-tab=social]");

  await t.test("only the clip over 50 MB is marked and can't be chosen; the line names the trim", async () => {
    const options = await page.$$eval("#soc-comp-clip-sel option", (list) =>
      list.map((o) => [o.value.split(/[\\/]/).pop(), o.disabled, o.textContent]));
    const byName = Object.fromEntries(options.map(([name, disabled, text]) => [name, { disabled, text }]));
    assert.strictEqual(byName["Clip_Default.mp4"].disabled, true);
    assert.match(byName["Clip_Default.mp4"].text, /^Clip_Default\.mp4 \(58\.0 MB, over 50 MB: trim in Editor\)$/);
    assert.strictEqual(byName["Clip_AtLimit.mp4"].disabled, false, "exactly 50 MB may be posted");
    assert.strictEqual(byName["Clip_Small.mp4"].disabled, false);
    assert.strictEqual(await page.textContent("#soc-comp-limit-text"),
      "1 clip is over the 50 MB post limit: trim in the Editor to post them.");
    await session.screenshot(page, "social-composer-over-limit");
  });

  await t.test("Trim in Editor opens the clip in the editor", async () => {
    await page.click("#btn-soc-comp-trim");
    await waitFor(() => page.evaluate(() => state.activeTab === "editor" && !!state.edClip &&
      state.edClip.file_name === "Clip_Default.mp4"), 10000, "the clip in the editor");
  });

  await t.test("no page error", () => {
    // The sparse clip holds no playable video past its first second: the stage's load of it
    // may fail, which is the file's fault, not the page's.
    session.errors = session.errors.filter((e) => !/Clip_Default|MEDIA_ERR|media/i.test(e));
    session.check(assert);
  });
});
