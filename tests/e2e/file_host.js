// A small file host of the page tests, standing in for the public hosts the share upload
// sends clips to (all three of ORVEX_SHARE_HOST_A/B/C point at it). Each upload is
// answered as `mode` says: "ok" a plain https link ({"files":[{"url":...}]} on /upload),
// "fail" a 500, "hold" nothing until release(). Counts the uploads it received.
"use strict";

const http = require("node:http");

function startFileHost() {
  const host = { mode: "ok", uploads: [], held: [], server: null, url: "" };
  host.server = http.createServer((req, res) => {
    let bytes = 0;
    req.on("data", (c) => (bytes += c.length));
    req.on("end", () => {
      host.uploads.push({ path: req.url, bytes });
      const answer = () => {
        if (host.mode === "fail") {
          res.writeHead(500, { "Content-Type": "text/plain" });
          return res.end("host down");
        }
        const link = "https://files.example/" + host.uploads.length + ".mp4";
        res.writeHead(200, { "Content-Type": "text/plain" });
        res.end(req.url === "/upload" ? JSON.stringify({ files: [{ url: link }] }) : link + "\n");
      };
      if (host.mode === "hold") host.held.push(answer);
      else answer();
    });
  });
  // Answers the held uploads as the mode now says.
  host.release = (mode) => {
    host.mode = mode;
    host.held.splice(0).forEach((answer) => answer());
  };
  return new Promise((resolve) => host.server.listen(0, "127.0.0.1", () => {
    host.url = "http://127.0.0.1:" + host.server.address().port;
    resolve(host);
  }));
}

module.exports = { startFileHost };
