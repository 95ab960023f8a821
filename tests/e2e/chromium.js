// Headless Chromium for the page tests and the helpers that drive a page: every launch goes
// through chromium_start, which keeps Playwright's disabled features and adds its own.
"use strict";

const path = require("node:path");
const { chromium } = require("playwright-core");

const START = path.join(__dirname, "chromium_start");

function launchChromium(args) {
  return chromium.launch({ executablePath: START, headless: true, args });
}

module.exports = { launchChromium };
