// The update splash against update servers that misbehave: one that trickles its manifest
// a byte every 4 s, and one that sends a manifest of 1,500 MiB. The check answers with the
// offline status within the manifest's limits, the splash hands over to the main window,
// and the program's peak memory stays within 100 MB of what it held when the check began.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const { startSession, waitFor } = require("./fixture.js");
const { startUpdateServer } = require("./update_server.js");

const MiB = 1024 * 1024;

// Resident and peak resident memory of a process, in bytes.
function memory(pid) {
  const status = fs.readFileSync("/proc/" + pid + "/status", "utf8");
  const kib = (name) => Number(new RegExp("^" + name + ":\\s+(\\d+) kB", "m").exec(status)[1]) * 1024;
  return { rss: kib("VmRSS"), peak: kib("VmHWM") };
}

const SERVERS = [
  {
    name: "a manifest trickled a byte every 4 s",
    manifest(req, res, stop) {
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": 4096 });
      const timer = setInterval(() => res.write(" "), 4000);
      stop.push(() => clearInterval(timer));
      res.on("close", () => clearInterval(timer));
    },
  },
  {
    name: "a manifest of 1,500 MiB",
    manifest(req, res) {
      const size = 1500 * MiB;
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": size });
      const chunk = Buffer.alloc(MiB, " ");
      let sent = 0;
      const pump = () => {
        while (sent < size && !res.destroyed) {
          sent += chunk.length;
          if (!res.write(chunk)) return res.once("drain", pump);
        }
        res.end();
      };
      pump();
    },
  },
];

for (const c of SERVERS) {
  test("the update check gives up on " + c.name + " and the splash hands over", async (t) => {
    const server = await startUpdateServer();
    const stop = [];
    server.route("/updates/latest.json", (req, res) => c.manifest(req, res, stop));
    const session = await startSession({
      args: [], env: { ORVEX_UPDATE_HOST: server.host, ORVEX_UPDATE_CA_FILE: server.caFile },
    });
    t.after(async () => {
      for (const s of stop) s();
      await session.close();
      server.close();
    });
    const { app } = session;
    const before = memory(app.child.pid);

    const page = await session.context.newPage();
    page.on("pageerror", (e) => session.errors.push("page error: " + e.message));
    await page.goto(app.pageUrl("updater"));
    // The manifest's overall limit is 15 s; the bound leaves room for a loaded machine.
    await waitFor(async () => {
      const windows = await app.windows();
      const main = windows.find((w) => w.label === "main");
      return main && main.visible && !windows.some((w) => w.label === "updater");
    }, 90000, "main shown and the updater window gone");

    const check = (await app.invocations()).find((e) => e.command === "updater_check_and_run");
    assert.strictEqual(check.outcome, "ok");
    assert.strictEqual(check.answer.status, "offline");
    const last = (await app.events()).filter((e) => e.event === "updater://progress").pop();
    assert.deepStrictEqual([last.payload.stage, last.payload.detail], ["ready", "v0.2.1 • Offline mode"]);
    assert.deepStrictEqual(server.requests, ["/updates/latest.json"]);

    const after = memory(app.child.pid);
    t.diagnostic("resident at the start " + Math.round(before.rss / MiB) + " MiB, peak " +
      Math.round(after.peak / MiB) + " MiB");
    assert.ok(after.peak - before.rss < 100 * MiB, "peak memory within 100 MB of the start");
    session.check(assert);
  });
}
