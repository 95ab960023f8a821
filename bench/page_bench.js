// What the benchmarks in headless Chromium share: their command-line numbers, the median,
// and running one measurement on a session of the e2e fixture (the application and a
// browser context), failing on any page error and ending the process with 1 on a failure.
"use strict";

const path = require("node:path");
const fixture = require(path.join(__dirname, "../tests/e2e/fixture.js"));

// The number after "--<name>" on the command line, else `fallback`.
function option(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Starts a session with `sessionOptions`, runs `measure(session)`, then checks and closes it.
function runPageBench(sessionOptions, measure) {
  const run = async () => {
    const session = await fixture.startSession(sessionOptions);
    try {
      await measure(session);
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

module.exports = { option, median, runPageBench, fixture };
