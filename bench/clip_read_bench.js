// A clip's bytes read by a tool through the http host (curl, POST /invoke/read_clip_file_bytes),
// side by side with curl fetching a file of the same size from a plain static server
// (python3's http.server on 127.0.0.1). One or more binaries (--apps a,b: e.g. before and
// after a change) each run on a desktop with no game, a clip of --mb MB (default 40) in
// their default clips folder. The sides run in turn for --rounds R (default 7), the first side
// rotating; each side's min and median seconds, its ratio to the static file and the load
// average at the end are printed. Noisy on a shared machine: read min beside median.
// Usage: node bench/clip_read_bench.js --apps build/src/app/orvex[,other] [--mb 40] [--rounds 7]
// One thread (the curls run one at a time).
"use strict";

const { execFileSync, spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

function option(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  if (at < 0) return fallback;
  return typeof fallback === "number" ? Number(process.argv[at + 1]) : process.argv[at + 1];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sorted = (values) => values.slice().sort((a, b) => a - b);
const median = (values) => {
  const s = sorted(values);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function startApp(app, clip, index) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `orvex-clip-read-${index}-`));
  const dir = (rel) => {
    const p = path.join(root, rel);
    fs.mkdirSync(p, { recursive: true, mode: 0o700 });
    return p;
  };
  const desktop = {
    monitors: [{ rect: { x: 0, y: 0, width: 1920, height: 1080 }, primary: true, content: "changing" }],
    adapters: [{ vendor: "nvidia" }],
  };
  fs.writeFileSync(path.join(root, "desktop.json"), JSON.stringify(desktop));
  const clipPath = path.join(dir("home/Videos/RirovadUrezovo"), "clip.mp4");
  fs.copyFileSync(clip, clipPath);
  const runFile = path.join(dir("run"), "orvex-run.json");
  const env = {
    PATH: "/usr/local/bin:/usr/bin:/bin", LANG: "C.UTF-8", NO_COLOR: "1", HOME: dir("home"),
    XDG_CONFIG_HOME: dir("home/.config"), XDG_DATA_HOME: dir("home/.local/share"),
    XDG_CACHE_HOME: dir("home/.cache"), XDG_STATE_HOME: dir("home/.local/state"), XDG_RUNTIME_DIR: dir("run"),
    ORVEX_HOST: "http", ORVEX_HTTP_PORT: "0", ORVEX_RUN_FILE: runFile,
    ORVEX_SIM_DESKTOP: path.join(root, "desktop.json"),
  };
  const log = fs.openSync(path.join(root, "orvex.log"), "w");
  const child = spawn(app, ["--skip-update"], { env, stdio: ["ignore", log, log] });
  for (const deadline = Date.now() + 60000; Date.now() < deadline; await sleep(50)) {
    try {
      const run = JSON.parse(fs.readFileSync(runFile, "utf8"));
      if (run.port && run.token && run.windows) return { child, root, clipPath, port: run.port, token: run.token };
    } catch {}
  }
  throw new Error(`${app} wrote no run file`);
}

// Seconds curl took for one request, checking the size of what came back.
function curlSeconds(args, size) {
  const out = execFileSync("curl", ["-s", "-f", "-o", "/dev/null", "-w", "%{time_total} %{size_download} %{time_starttransfer}", ...args], {
    encoding: "utf8",
  });
  const [seconds, bytes, first] = out.trim().split(" ").map(Number);
  if (process.env.CLIP_READ_TRACE) console.error(`first byte ${first} s, all ${seconds} s`);
  if (bytes !== size) throw new Error(`got ${bytes} bytes, not ${size}: curl ${args.join(" ")}`);
  return seconds;
}

async function main() {
  const apps = (option("apps", process.env.ORVEX_APP || "")).split(",").filter(Boolean);
  if (!apps.length) throw new Error("give the binaries with --apps a[,b]");
  const mb = option("mb", 40);
  const rounds = option("rounds", 7);
  const size = mb * 1024 * 1024;

  const shared = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-clip-read-static-"));
  const clip = path.join(shared, "clip.mp4");
  fs.writeFileSync(clip, crypto.randomBytes(size));
  const started = [];
  const sides = [];
  let server;
  try {
    for (const [i, app] of apps.entries()) {
      const run = await startApp(app, clip, i);
      started.push(run);
      const args = ["-X", "POST", "-H", `X-Orvex-Token: ${run.token}`, "-H", "Content-Type: application/json",
                    "--data", JSON.stringify({ filePath: run.clipPath }),
                    `http://127.0.0.1:${run.port}/invoke/read_clip_file_bytes`];
      sides.push({ name: `${app} POST /invoke`, run: () => curlSeconds(args, size), values: [] });
    }
    const port = 20000 + (process.pid % 20000);
    server = spawn("python3", ["-m", "http.server", "--bind", "127.0.0.1", "--directory", shared, String(port)],
                   { stdio: "ignore" });
    const url = `http://127.0.0.1:${port}/clip.mp4`;
    for (const deadline = Date.now() + 20000;; await sleep(100)) {
      try {
        curlSeconds([url], size);
        break;
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
    sides.push({ name: "static file (python3 http.server)", run: () => curlSeconds([url], size), values: [] });
    for (const side of sides) side.run();  // warm: the file cached, each side's first answer made
    for (let r = 0; r < rounds; ++r)
      for (let i = 0; i < sides.length; ++i) {
        const side = sides[(i + r) % sides.length];
        side.values.push(side.run());
      }
    const peer = sides[sides.length - 1];
    console.log(`clip_read_bench: ${mb} MB, ${rounds} rounds, sides in rotating order; load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    for (const side of sides)
      console.log(`  ${side.name.padEnd(50)} min ${sorted(side.values)[0].toFixed(3)} s, median ${median(side.values).toFixed(3)} s;` +
                  ` / static: min ${(sorted(side.values)[0] / sorted(peer.values)[0]).toFixed(2)}, median ${(median(side.values) / median(peer.values)).toFixed(2)}`);
  } finally {
    if (server) server.kill();
    for (const run of started) {
      run.child.kill("SIGTERM");
      fs.rmSync(run.root, { recursive: true, force: true });
    }
    fs.rmSync(shared, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
