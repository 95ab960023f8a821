// What the page benchmarks share: their command-line options, the median, and one run of
// the real application with headless Chromium on it (the e2e fixture's session), closed
// afterwards and failing the process on any error or page error. One benchmark's thread.
"use strict";

const path = require("node:path");
const fixture = require(path.join(__dirname, "../tests/e2e/fixture.js"));

// The value after "--name" on the command line (a number where `fallback` is one), else
// `fallback`.
function option(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  if (at < 0) return fallback;
  return typeof fallback === "number" ? Number(process.argv[at + 1]) : process.argv[at + 1];
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `body(session)` in a fresh session started with `sessionOptions`; a failure or a
// page error exits with 1.
function runWithSession(body, sessionOptions = {}) {
  const run = async () => {
    const session = await fixture.startSession(sessionOptions);
    try {
      await body(session);
      session.check(require("node:assert"));
    } finally {
      await session.close();
    }
  };
  run().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { option, median, runWithSession, fixture };
