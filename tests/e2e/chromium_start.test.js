// The page tests' Chromium launcher: the --disable-features switches it is given reach the
// browser as one (Chromium keeps only the last), with the omnibox's popup added, and the
// browser it starts loads no popup page beside the tests' pages.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launchChromium } = require("./chromium.js");

const OMNIBOX = ["WebUIOmniboxPopup", "WebUIOmniboxAimPopup", "WebUIOmniboxFullPopup"];

test("the switches reach the browser with one list of disabled features", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-chromium-start-"));
  const echo = path.join(dir, "chromium");
  fs.writeFileSync(echo, "#!/bin/sh\nprintf '%s\\n' \"$@\"\n", { mode: 0o755 });
  try {
    const cases = [
      { what: "none given", args: ["--headless"], want: ["--headless", "--disable-features=" + OMNIBOX.join(",")] },
      { what: "two lists and a value with a space", args: ["--disable-features=A,B", "--lang=en US", "--disable-features=C"],
        want: ["--lang=en US", "--disable-features=" + [...OMNIBOX, "A,B", "C"].join(",")] },
    ];
    for (const c of cases) {
      const out = execFileSync(path.join(__dirname, "chromium_start"), c.args, { env: { ...process.env, ORVEX_CHROMIUM: echo } });
      assert.deepStrictEqual(out.toString().split("\n").slice(0, -1), c.want, c.what);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the browser shows a page and loads no omnibox popup", async () => {
  const browser = await launchChromium(["--no-sandbox", "--disable-gpu"]);
  try {
    const page = await browser.newPage();
    await page.setContent("<p>shown</p>");
    assert.strictEqual(await page.textContent("p"), "shown");
    const cdp = await browser.newBrowserCDPSession();
    const { targetInfos } = await cdp.send("Target.getTargets", { filter: [{ exclude: false }] });
    assert.ok(targetInfos.some((t) => t.type === "page"), "the page is listed");
    assert.deepStrictEqual(targetInfos.filter((t) => t.url.includes("omnibox")).map((t) => t.url), []);
  } finally {
    await browser.close();
  }
});
