// The overlay page's polling in headless Chromium against the real application: the
// page's get_overlay_state calls per second while the overlay is shown (the panel of a
// preview) and while it is hidden, counted from the invocation log, each printed against
// the page's goal (one a second shown, none hidden).
// Runs: node bench/overlay_poll_bench.js [--seconds N]   (10 s for each state by default)
"use strict";

const path = require("node:path");
const { waitFor, sleep } = require(path.join(__dirname, "../tests/e2e/fixture.js"));
const { pollsOver } = require(path.join(__dirname, "../tests/e2e/overlay_polls.js"));
const { option, runWithSession } = require("./page_bench.js");

const overlayShown = async (app, shown) =>
  (await app.windows()).some((w) => w.label === "overlay" && w.visible === shown);

runWithSession(async (session) => {
  const seconds = option("seconds", 10);
  const { app } = session;
  await waitFor(async () => (await app.windows()).some((w) => w.label === "overlay"), 10000, "the overlay window");
  const page = await session.open("overlay");
  await app.invoke("trigger_overlay_preview", { gameName: "Bench" });
  await waitFor(() => overlayShown(app, true), 10000, "the overlay shown");
  await waitFor(async () => (await page.textContent("#ov-game-name")) === "Bench", 5000, "the card drawn");
  const shown = (await pollsOver(app, seconds * 1000)) / seconds;

  await app.invoke("dismiss_overlay");
  await waitFor(() => overlayShown(app, false), 10000, "the overlay hidden");
  await sleep(1200); // a poll already under way ends
  const hidden = (await pollsOver(app, seconds * 1000)) / seconds;

  console.log("get_overlay_state calls per second, counted over " + seconds + " s each:");
  console.log("  shown:  " + shown.toFixed(2) + " (" + shown.toFixed(2) + "x the goal of one)");
  console.log("  hidden: " + hidden.toFixed(2) + " (goal: none)");
});
