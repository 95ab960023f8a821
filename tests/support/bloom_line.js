// The state bloom's row in headless Chromium, for the WebKitGTK test to hold its own
// against: opens the main page at `url` (argv[2]) at 1360x860, hides everything but the
// page's backdrop, arms the buffer with the title bar's toggle and, once the bloom has
// faded in (two reads alike), prints the colours of the row `y` (argv[3]) as JSON
// [[r, g, b], ...] from the left edge to the middle. Saves the screenshot to argv[4].
"use strict";

const path = require("node:path");
const { launchChromium } = require(path.join(__dirname, "../e2e/chromium.js"));

const [url, rowText, shot] = process.argv.slice(2);
const ROW = Number(rowText);

(async () => {
  const browser = await launchChromium(["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"]);
  try {
    const page = await browser.newPage({ viewport: { width: 1360, height: 860 } });
    await page.goto(url);
    await page.waitForFunction(() => typeof state === "object" && document.readyState === "complete");
    await page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = "body > :not(.page-backdrop) { visibility: hidden !important; }";
      document.head.appendChild(style);
      document.getElementById("top-buffer-toggle").click();
    });
    await page.waitForFunction(() => document.body.classList.contains("buffer-on"), null, { timeout: 60000 });
    // The row's colours, read in the page from a screenshot drawn on a canvas.
    const row = async () => {
      const png = await page.screenshot({ clip: { x: 0, y: ROW, width: 680, height: 1 } });
      return page.evaluate(async (b64) => {
        const image = new Image();
        image.src = "data:image/png;base64," + b64;
        await image.decode();
        const c = document.createElement("canvas");
        c.width = image.width;
        c.height = 1;
        const g = c.getContext("2d");
        g.drawImage(image, 0, 0);
        const d = g.getImageData(0, 0, image.width, 1).data;
        const out = [];
        for (let i = 0; i < d.length; i += 4) out.push([d[i], d[i + 1], d[i + 2]]);
        return out;
      }, png.toString("base64"));
    };
    let last = null;
    for (let i = 0; i < 100; i++) {
      const now = await row();
      if (last && JSON.stringify(now) === JSON.stringify(last) && now[340][1] > now[340][0] + 12) break;
      last = now;
      await new Promise((r) => setTimeout(r, 200));
    }
    if (shot) await page.screenshot({ path: shot });
    process.stdout.write(JSON.stringify(last) + "\n");
  } finally {
    await browser.close();
  }
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
});
