// A headless Chromium driven over a bare DevTools pipe, for the page benches whose pages move
// many bytes: only the Target and Runtime domains are used. The page tests' driver enables
// the Network domain on every page, and Chromium then keeps a copy of every response (and
// hands over every request body, base64 through the pipe), which slows a page's large
// transfers by far more than what a bench measures. A page's figures are timed in the page
// (performance.now()) and read back by evaluating a script. One script thread; every wait
// is bounded.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const START = path.join(__dirname, "../tests/e2e/chromium_start");
const WAIT_MS = 120000;

// The browser; `open(url)` answers a page once the url's document is in it: { evaluate(expression)
// (its value, the promise awaited), until(expression) (polls until it is truthy), reload() };
// close() ends it all.
async function pipeBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-pipe-bench-"));
  const child = spawn(START, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
    "--user-data-dir=" + profile, "about:blank"], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"], detached: true });
  const waiting = new Map();
  let next = 1;
  let pending = "";
  child.stdio[4].setEncoding("utf8");
  child.stdio[4].on("data", (text) => {
    pending += text;
    for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const done = waiting.get(message.id);
      if (done) {
        waiting.delete(message.id);
        done(message);
      }
    }
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(method + " did not answer"));
    }, WAIT_MS);
    waiting.set(id, (m) => {
      clearTimeout(timer);
      if (m.error) reject(new Error(method + ": " + m.error.message));
      else resolve(m.result);
    });
    child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
  });
  const open = async (url) => {
    const { targetId } = await send("Target.createTarget", { url });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    const evaluate = async (expression) => {
      const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (r.exceptionDetails)
        throw new Error(r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text);
      return r.result.value;
    };
    // A poll of the page; an evaluation refused while the page swaps its document counts as
    // not yet.
    const until = async (expression) => {
      const deadline = Date.now() + WAIT_MS;
      let refused = null;
      for (;;) {
        const met = await evaluate("(() => { try { return !!(" + expression + "); } catch (e) { return false; } })()")
          .catch((e) => ((refused = e), false));
        if (met) return;
        if (Date.now() > deadline) throw new Error("the page never met " + expression + (refused ? " (" + refused.message + ")" : ""));
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    // A new target shows its initial about:blank (ready, of no origin) until the url's document
    // comes: a script evaluated before then runs there, and its fetches are cross-origin.
    await until("origin === " + JSON.stringify(new URL(url).origin));
    return { evaluate, until, reload: () => send("Page.reload", {}, sessionId) };
  };
  return {
    open,
    // The browser's whole process group ends, then its profile goes (its helpers write
    // there until they end).
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch (e) {
          child.kill("SIGTERM");
        }
        let late;
        await Promise.race([ended, new Promise((resolve) => (late = setTimeout(resolve, 10000)))]);
        clearTimeout(late); // else it holds the bench's process for its 10 s
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
      try {
        fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (e) {
        console.error("the bench's browser profile stays at " + profile + ": " + e.message);
      }
    },
  };
}

module.exports = { pipeBrowser };
