// Every character beyond ASCII that the pages use draws a real glyph in Chromium with the
// fonts scripts/install-deps installs, not the fallback box (the WebKitGTK side is in
// tests/framework/gtk/pages_smoke_test.cpp, with the same probe).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { startSession } = require("./fixture.js");
const { uiCharacters } = require("../support/ui_characters.js");

const PROBE = fs.readFileSync(path.join(__dirname, "../support/glyph_probe.js"), "utf8");

test("every character of the pages has a glyph in Chromium", async () => {
  const characters = uiCharacters();
  assert.ok(characters.some((c) => c.char === "＋") && characters.some((c) => c.char === "🔥"),
    "the list holds the characters written as references");
  const session = await startSession();
  try {
    const page = await session.open("main");
    const seen = await page.evaluate(`(${PROBE})(${JSON.stringify(characters.map((c) => c.char))})`);
    assert.ok(seen.reference > 0 && seen.referencesAgree, "the fallback box is drawn and recognised");
    const missing = seen.boxes.map((ch) => {
      const c = characters.find((e) => e.char === ch);
      return `U+${c.code.toString(16).toUpperCase()} ${ch} (${c.file})`;
    });
    assert.deepStrictEqual(missing, [], "characters drawn as the fallback box");
    await page.evaluate(() => switchTab("editor"));
    await session.screenshot(page, "glyphs-editor");
    session.check(assert);
  } finally {
    await session.close();
  }
});
