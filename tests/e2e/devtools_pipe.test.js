// The page benches' bare DevTools pipe: a page it opens is the url's document, not the new
// tab's first about:blank, even when the server is slow to answer it, so a script evaluated
// at once runs in the url's origin and its fetches there are same-origin.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const http = require("node:http");
const path = require("node:path");
const { pipeBrowser } = require(path.join(__dirname, "../../bench/devtools_pipe.js"));

test("an opened page is the url's document at once, its fetches same-origin", async () => {
  const server = http.createServer((req, res) => {
    if (req.url === "/slow.html") {
      setTimeout(() => res.end("<!doctype html><title>slow</title>"), 1500);
    } else {
      res.end("four");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = "http://127.0.0.1:" + server.address().port + "/";
  const browser = await pipeBrowser();
  try {
    const page = await browser.open(url + "slow.html");
    const seen = await page.evaluate(`(async () => [location.href,
      await fetch(${JSON.stringify(url + "data")}, { cache: "no-store" }).then((r) => r.text(), (e) => String(e))])()`);
    assert.deepStrictEqual(seen, [url + "slow.html", "four"]);
  } finally {
    await browser.close();
    server.closeAllConnections();
    server.close();
  }
});
