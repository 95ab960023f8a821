// The page bridge's WebSocket transport run in node against the http host: no call is
// left waiting when the host refuses the page (an old token) or the socket closes, and a
// closed socket leads the page to the window now shown or says why it is no longer live.
// Usage: node [--experimental-websocket] bridge_socket_check.js <port> <token>
// Exits 0 when every check holds; prints what failed otherwise.
"use strict";

const [port, token] = process.argv.slice(2);
const failures = [];

// A call that neither resolves nor rejects in time is a hanging call. Each call here is
// answered in milliseconds on a quiet machine; the bound is for a busy one's, where the
// 300 kB echo alone took seconds.
function settle(promise) {
  return Promise.race([
    promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) })),
    new Promise((resolve) => setTimeout(() => resolve({ hung: true }), 20000)),
  ]);
}

function expectRejected(what, outcome, text) {
  if (!outcome.rejected) failures.push(`${what}: ${JSON.stringify(outcome)}`);
  else if (!outcome.rejected.includes(text)) failures.push(`${what}: rejected with "${outcome.rejected}"`);
}

// A page's body as far as the bridge uses it: the texts of what it appends.
function fakeBody() {
  const element = () => ({
    style: {}, textContent: "", children: [], setAttribute() {},
    appendChild(child) { this.children.push(child); return child; },
  });
  const body = element();
  body.createElement = element;
  body.shownText = () => body.children.map((c) => c.children.map((x) => x.textContent).join(" ")).join(" | ");
  return body;
}

// The page's fetch: its cookie stands in as the host's token header.
function pageFetch(url, init = {}) {
  return fetch(url, { ...init, headers: { ...(init.headers || {}), "X-Orvex-Token": token } });
}

// The bridge in a page of its own, with this WebSocket class. `seen` gets the page's
// body and the addresses it was sent to.
function page(source, SocketClass, seen = {}) {
  const window = { __ORVEX_TRANSPORT__: "websocket", __ORVEX_WINDOW__: "main" };
  seen.body = fakeBody();
  seen.movedTo = [];
  const document = { addEventListener() {}, body: seen.body, createElement: seen.body.createElement };
  const location = {
    protocol: "http:", host: `127.0.0.1:${port}`, origin: `http://127.0.0.1:${port}`,
    replace(address) { seen.movedTo.push(address); },
  };
  new Function("window", "document", "location", "WebSocket", "Element", "fetch", source)(
    window, document, location, SocketClass, class {}, pageFetch);
  return window.__ORVEX__;
}

// Opens, then the host closes it: with `messages` sent first, and this close code.
function closingSocket(messages, code) {
  return class {
    static OPEN = 1;
    constructor() {
      this.readyState = 0;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen();
        for (const data of messages) this.onmessage({ data });
        this.readyState = 3;
        this.onclose({ code, reason: "" });
      }, 10);
    }
    send() {}
  };
}

// Opens and stays open, taking what is sent without answering.
class IdleSocket {
  static OPEN = 1;
  constructor() {
    this.readyState = 0;
    setTimeout(() => {
      this.readyState = IdleSocket.OPEN;
      this.onopen();
    }, 10);
  }
  send() {}
}

// Opens, takes what is sent without answering, then drops the connection the way a
// host that ended does (no close frame: code 1006).
class DroppedSocket extends IdleSocket {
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

  // A call with bytes goes as a form to /invoke and is answered from its response (the host
  // echoes the arguments it got): the bytes arrive whole beside the other arguments, a
  // refusal rejects with the host's text, and once the socket has closed it is refused like
  // any other call.
  const live = page(source, IdleSocket);
  const bytes = new Uint8Array(300000).map((_, i) => (i * 7) % 256);
  const echoed = await settle(live.invoke("echo", { bytes, name: "a \"b\"", n: 5 }));
  const back = (echoed.resolved || {}).args || {};
  if (!back.bytes || !Array.isArray(back.bytes.bytes) || back.bytes.bytes.length !== bytes.length ||
      back.bytes.bytes.some((b, i) => b !== bytes[i]) || back.name !== "a \"b\"" || back.n !== 5)
    failures.push("a call with bytes: " + JSON.stringify(echoed).slice(0, 200));
  expectRejected("a refused call with bytes", await settle(live.invoke("nope", { bytes })), "nope");
  // A call asked to go as a request goes there without bytes too (the idle socket would
  // never answer it).
  const asked = await settle(live.invoke("echo", { name: "still" }, { request: true }));
  if (((asked.resolved || {}).args || {}).name !== "still") failures.push("a call asked as a request: " + JSON.stringify(asked));
  const closed = page(source, DroppedSocket);
  await settle(closed.invoke("echo", {}));
  expectRejected("a call with bytes after the socket closed", await settle(closed.invoke("echo", { bytes })),
    "connection to the application closed");

  // What the page does when its socket closes: a window gone with another shown loads
  // that one's page; one gone with none shown, and the application ending, say so.
  const cases = [
    ["window handed over", [JSON.stringify({ goto: "http://orvex.localhost:1/w/main/" })], 1000,
      ["http://orvex.localhost:1/w/main/"], ""],
    ["window closed", [], 1000, [], "This window was closed Orvex closed this window."],
    ["application ended", [], 1001, [], "Orvex has ended"],
    ["connection dropped", [], 1006, [], "Orvex has ended"],
  ];
  for (const [what, messages, code, movedTo, notice] of cases) {
    const seen = {};
    page(source, closingSocket(messages, code), seen);
    await new Promise((resolve) => setTimeout(resolve, 50));
    const shown = seen.body.shownText();
    if (JSON.stringify(seen.movedTo) !== JSON.stringify(movedTo)) failures.push(`${what}: went to ${JSON.stringify(seen.movedTo)}`);
    if (!shown.startsWith(notice) || (!notice && shown)) failures.push(`${what}: the page shows "${shown}"`);
  }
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
