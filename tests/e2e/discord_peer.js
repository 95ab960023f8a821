// A Discord client stand-in for the page tests: listens on "discord-ipc-0" in a folder
// (the application's runtime folder) and answers the presence worker's local IPC frames
// (little-endian opcode and length, then a JSON body): the handshake with READY and a
// user, AUTHENTICATE accepted, GET_RELATIONSHIPS with the given friends, anything else
// acknowledged. Records every frame it receives. Runs on the test's own event loop.
// The options are read at each answer, so a test may change them while it runs:
// `rejectHandshake` (a text) closes the handshake with that message, `refuseAuth` (a
// text) answers AUTHENTICATE with an error event carrying it.
"use strict";

const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");

function frame(opcode, body) {
  const text = Buffer.from(JSON.stringify(body), "utf8");
  const header = Buffer.alloc(8);
  header.writeUInt32LE(opcode, 0);
  header.writeUInt32LE(text.length, 4);
  return Buffer.concat([header, text]);
}

function answer(opcode, body, options) {
  const { user, relationships, rejectHandshake, refuseAuth } = options;
  if (opcode === 0 && rejectHandshake) return frame(2, { code: 4000, message: rejectHandshake });
  if (opcode === 0) return frame(1, { cmd: "DISPATCH", evt: "READY", data: { v: 1, user } });
  const cmd = body && body.cmd;
  const nonce = body && body.nonce;
  if (cmd === "AUTHENTICATE" && refuseAuth) return frame(1, { cmd, evt: "ERROR", data: { code: 4009, message: refuseAuth }, nonce });
  const data = cmd === "GET_RELATIONSHIPS" ? { relationships } : cmd === "AUTHENTICATE" ? {} : null;
  return frame(1, { cmd, evt: null, data, nonce });
}

// Starts listening; resolves to { received, options, close() } once the socket exists.
function startDiscordPeer(folder, options) {
  const socketPath = path.join(folder, "discord-ipc-0");
  fs.rmSync(socketPath, { force: true });
  const received = [];
  const connections = new Set();
  const server = net.createServer((socket) => {
    connections.add(socket);
    socket.on("close", () => connections.delete(socket));
    socket.on("error", () => {});
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 8 && pending.length >= 8 + pending.readUInt32LE(4)) {
        const opcode = pending.readUInt32LE(0);
        const end = 8 + pending.readUInt32LE(4);
        const body = JSON.parse(pending.subarray(8, end).toString("utf8"));
        pending = pending.subarray(end);
        received.push({ opcode, body });
        socket.write(answer(opcode, body, options));
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(socketPath, () => resolve({
      received,
      options,
      close() {
        for (const socket of connections) socket.destroy();
        return new Promise((done) => server.close(() => done()));
      },
    }));
  });
}

module.exports = { startDiscordPeer };
