// Every character beyond ASCII that the pages in ui/ can show: written as such, or as an
// HTML character reference (&#x..; / &#..;) or a JavaScript escape (\uXXXX, \u{...}).
// Used by the glyph checks in both engines; run as a program it prints the list as JSON.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const UI = path.resolve(__dirname, "../../ui");

function filesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(full) : [full];
  });
}

// The characters, each once, in code point order, with the first file that uses it.
function uiCharacters(root = UI) {
  const seen = new Map();
  const add = (code, file) => {
    // Surrogate halves of a \uD83D\uDD25 pair are joined below; C0/C1 controls never show.
    if (code < 0xa0 || (code >= 0xd800 && code <= 0xdfff)) return;
    if (code === 0xfe0f || code === 0x200d) return;  // presentation selector and joiner
    if (!seen.has(code)) seen.set(code, path.relative(root, file));
  };
  for (const file of filesUnder(root)) {
    let text = fs.readFileSync(file, "utf8");
    // \uD83D\uDD25 as one character first, then the other escapes and references.
    text = text.replace(/\\u([dD][89abAB][0-9a-fA-F]{2})\\u([dD][c-fC-F][0-9a-fA-F]{2})/g,
      (_, hi, lo) => String.fromCodePoint(0x10000 + ((parseInt(hi, 16) - 0xd800) << 10) + (parseInt(lo, 16) - 0xdc00)));
    for (const m of text.matchAll(/\\u\{([0-9a-fA-F]{1,6})\}|\\u([0-9a-fA-F]{4})/g)) add(parseInt(m[1] || m[2], 16), file);
    for (const m of text.matchAll(/&#x([0-9a-fA-F]+);|&#([0-9]+);/g)) add(m[1] ? parseInt(m[1], 16) : parseInt(m[2], 10), file);
    for (const ch of text) add(ch.codePointAt(0), file);
  }
  return [...seen].sort((a, b) => a[0] - b[0]).map(([code, file]) => ({ char: String.fromCodePoint(code), code, file }));
}

if (require.main === module) process.stdout.write(JSON.stringify(uiCharacters()) + "\n");

module.exports = { uiCharacters };
