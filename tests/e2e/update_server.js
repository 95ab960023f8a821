// A local HTTPS update server for the page tests: a certificate authority and a server
// certificate for "localhost" and 127.0.0.1 made by the openssl CLI in a temporary folder,
// and a server on an ephemeral loopback port answering each path from a table (404
// otherwise) and noting every request path. One test file's thread.
"use strict";

const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");

function makeCertificates(dir) {
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const ecKey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...ecKey, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Orvex Test CA");
  openssl("req", ...ecKey, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost");
  fs.writeFileSync(path.join(dir, "ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf");
  return { ca: path.join(dir, "ca.pem"), cert: path.join(dir, "server.pem"), key: path.join(dir, "server.key") };
}

// Answers {host: "localhost:<port>", caFile, url(path), route(path, body), requests, close()}.
// A route's body may be a function (req, res) that answers by itself.
async function startUpdateServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-update-server-"));
  const certs = makeCertificates(dir);
  const routes = new Map();
  const requests = [];
  const server = https.createServer({ key: fs.readFileSync(certs.key), cert: fs.readFileSync(certs.cert) }, (req, res) => {
    requests.push(req.url);
    const body = routes.get(req.url);
    if (typeof body === "function") return body(req, res);
    res.writeHead(body === undefined ? 404 : 200, { "Content-Type": "application/octet-stream" });
    res.end(body === undefined ? "not here" : body);
  });
  await new Promise((resolve, reject) => server.listen(0, "127.0.0.1", resolve).on("error", reject));
  const host = "localhost:" + server.address().port;
  return {
    host, caFile: certs.ca, requests,
    url: (urlPath) => "https://" + host + urlPath,
    route: (urlPath, body) => routes.set(urlPath, body),
    close() {
      server.closeAllConnections();
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Serves a manifest offering `version`, and `exe` (bytes) under `exeUrlPath` with its hash.
function offer(server, version, exe, exeUrlPath) {
  server.route(exeUrlPath, exe);
  server.route("/updates/latest.json", JSON.stringify({
    version, exe_url: server.url(exeUrlPath), exe_sha256: crypto.createHash("sha256").update(exe).digest("hex"),
  }));
}

module.exports = { startUpdateServer, offer };
