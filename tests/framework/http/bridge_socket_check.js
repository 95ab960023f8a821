// The page bridge's WebSocket transport run in node against the http host: no call is
// left waiting when the host refuses the page (an old token) or the socket closes.
// Usage: node [--experimental-websocket] bridge_socket_check.js <port> <token>
// Exits 0 when every check holds; prints what failed otherwise.
"use strict";

const [port, token] = process.argv.slice(2);
const failures = [];

// A call that neither resolves nor rejects in time is a hanging call.
function settle(promise) {
  return Promise.race([
    promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) })),
    new Promise((resolve) => setTimeout(() => resolve({ hung: true }), 3000)),
  ]);
}

function expectRejected(what, outcome, text) {
  if (!outcome.rejected) failures.push(`${what}: ${JSON.stringify(outcome)}`);
  else if (!outcome.rejected.includes(text)) failures.push(`${what}: rejected with "${outcome.rejected}"`);
}

// The bridge in a page of its own, with this WebSocket class.
function page(source, SocketClass) {
  const window = { __ORVEX_TRANSPORT__: "websocket", __ORVEX_WINDOW__: "main" };
  const document = { addEventListener() {} };
  const location = { protocol: "http:", host: `127.0.0.1:${port}`, origin: `http://127.0.0.1:${port}` };
  new Function("window", "document", "location", "WebSocket", "Element", source)(
    window, document, location, SocketClass, class {});
  return window.__ORVEX__;
}

// Opens, takes what is sent without answering, then drops the connection the way a
// host that ended does (no close frame: code 1006).
class DroppedSocket {
  static OPEN = 1;
  constructor() {
    this.readyState = 0;
    setTimeout(() => {
      this.readyState = DroppedSocket.OPEN;
      this.onopen();
    }, 10);
  }
  send() {
    setTimeout(() => {
      this.readyState = 3;
      this.onclose({ code: 1006, reason: "" });
    }, 50);
  }
}

// What a browser shows a page whose handshake was refused: a close, never an open.
class RefusedSocket {
  static OPEN = 1;
  constructor() {
    setTimeout(() => this.onclose({ code: 1006, reason: "" }), 10);
  }
}

async function main() {
  const answer = await fetch(`http://127.0.0.1:${port}/__orvex/bridge.js`, { headers: { "X-Orvex-Token": token } });
  if (answer.status !== 200) throw new Error(`the bridge answered ${answer.status}`);
  const source = await answer.text();

  // A page left from an earlier run: the real host refuses its socket (no good token).
  const Refused = typeof WebSocket === "function" ? WebSocket : RefusedSocket;
  const stale = page(source, Refused);
  const early = stale.invoke("echo", {});
  expectRejected("a stale page's first call", await settle(early), "refused this page");
  expectRejected("a stale page's later call", await settle(stale.invoke("echo", {})), "refused this page");

  const dropped = page(source, DroppedSocket);
  const pending = dropped.invoke("echo", {});
  expectRejected("a call sent before the socket closed", await settle(pending), "connection to the application closed");
  expectRejected("a call after the socket closed", await settle(dropped.invoke("echo", {})), "connection to the application closed");
}

main().then(
  () => {
    if (failures.length) {
      console.log(failures.join("\n"));
      process.exit(1);
    }
  },
  (error) => {
    console.log(String(error));
    process.exit(2);
  });
