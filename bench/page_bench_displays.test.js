// The page benches' Xvfb displays (startXvfb of bench/page_bench.js): several started at once,
// as benches and page tests beside each other start them, each get a display number of their
// own; each server takes a client with the cookie of its authority file and refuses one
// without it, and ends with its stop. One test file's thread.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { startXvfb } = require("./page_bench.js");

const hasXvfb = process.env.PATH.split(":").some((dir) => fs.existsSync(path.join(dir, "Xvfb")));

// The MIT-MAGIC-COOKIE-1 cookie of the one entry of an authority file.
function cookieOf(authority) {
  const bytes = fs.readFileSync(authority);
  let at = 2;
  const field = () => {
    const length = bytes.readUInt16BE(at);
    const value = bytes.subarray(at + 2, at + 2 + length);
    at += 2 + length;
    return value;
  };
  field(); // address
  field(); // display number
  assert.strictEqual(field().toString(), "MIT-MAGIC-COOKIE-1");
  return field();
}

// The X server's first answer byte to a connection set-up on `display` (0 refused, 1 taken),
// with `cookie` or with no authorisation; null when nothing answers within 30 s.
function setUpAnswer(display, cookie) {
  const pad = (b) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4)]);
  const name = cookie ? Buffer.from("MIT-MAGIC-COOKIE-1") : Buffer.alloc(0);
  const data = cookie || Buffer.alloc(0);
  const head = Buffer.alloc(12);
  head.write("l", 0);
  head.writeUInt16LE(11, 2);
  head.writeUInt16LE(name.length, 6);
  head.writeUInt16LE(data.length, 8);
  return new Promise((resolve) => {
    const socket = net.connect("/tmp/.X11-unix/X" + display.slice(1));
    const timer = setTimeout(() => { socket.destroy(); resolve(null); }, 30000);
    socket.on("connect", () => socket.write(Buffer.concat([head, pad(name), pad(data)])));
    socket.once("data", (answer) => { clearTimeout(timer); socket.destroy(); resolve(answer[0]); });
    socket.on("error", () => { clearTimeout(timer); resolve(null); });
  });
}

test("displays started at once are each the server's own, and end with their stop", { skip: !hasXvfb && "Xvfb is not installed" },
  async (t) => {
    const dirs = Array.from({ length: 6 }, () => fs.mkdtempSync(path.join(os.tmpdir(), "orvex-xvfb-bench-")));
    t.after(() => dirs.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));
    const started = await Promise.allSettled(dirs.map((dir) => startXvfb(dir)));
    const displays = started.filter((s) => s.status === "fulfilled").map((s) => s.value);
    t.after(() => Promise.all(displays.map((d) => d.stop())));
    assert.deepStrictEqual(started.filter((s) => s.status === "rejected").map((s) => String(s.reason)), []);
    const names = displays.map((d) => d.env.DISPLAY);
    assert.strictEqual(new Set(names).size, names.length, "a display number given twice: " + names.join(" "));
    // Refused first: the server resets when its last client leaves, and a connection made
    // during the reset gets no answer. A refused one was never a client.
    for (const d of displays) {
      assert.match(d.env.DISPLAY, /^:\d+$/);
      assert.strictEqual(await setUpAnswer(d.env.DISPLAY, null), 0, d.env.DISPLAY + " took a client without the cookie");
      assert.strictEqual(await setUpAnswer(d.env.DISPLAY, cookieOf(d.env.XAUTHORITY)), 1, d.env.DISPLAY + " refused its cookie");
    }
    await displays[0].stop();
    assert.strictEqual(await setUpAnswer(names[0], cookieOf(displays[0].env.XAUTHORITY)), null, "the server outlived its stop");
  });
