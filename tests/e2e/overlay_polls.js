// Counts the overlay page's own get_overlay_state calls in the application's invocation
// log over a span of time (the page test and the polling benchmark). One test's thread.
"use strict";

const { sleep } = require("./fixture.js");

const pollCount = async (app) =>
  (await app.invocations()).filter((e) => e.command === "get_overlay_state" && e.window === "overlay").length;

// The calls over about `ms`, with the shortest and the longest span, in seconds, that the
// program can have counted them over: on a loaded machine each read of the log takes seconds
// of its own.
async function pollsTimed(app, ms) {
  const asked = Date.now();
  const from = await pollCount(app);
  const counted = Date.now();
  await sleep(ms);
  const before = Date.now();
  const polls = (await pollCount(app)) - from;
  return { polls, least: (before - counted) / 1000, most: (Date.now() - asked) / 1000 };
}

const pollsOver = async (app, ms) => (await pollsTimed(app, ms)).polls;

// Waits until the hidden overlay `page` has stopped polling: its timer is off and a poll
// interval and more has passed without a call. A poll that was under way at the hide can
// answer late on a loaded machine and start one more, which ends the timer in turn; a
// page that goes on polling fails after `limit` ms.
async function pollsEnd(app, page, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const from = await pollCount(app);
    await sleep(1200);
    if ((await pollCount(app)) === from && (await page.evaluate(() => overlayPollTimer === null))) return;
    if (Date.now() > end) throw new Error("the hidden overlay went on polling");
  }
}

module.exports = { pollsOver, pollsTimed, pollsEnd };
