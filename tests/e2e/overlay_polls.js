// Counts the overlay page's own get_overlay_state calls in the application's invocation
// log over a span of time (the page test and the polling benchmark). One test's thread.
"use strict";

const { sleep } = require("./fixture.js");

async function pollsOver(app, ms) {
  const count = async () =>
    (await app.invocations()).filter((e) => e.command === "get_overlay_state" && e.window === "overlay").length;
  const from = await count();
  await sleep(ms);
  return (await count()) - from;
}

module.exports = { pollsOver };
