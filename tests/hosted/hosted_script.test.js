// scripts/hosted against what another local user (nobody, as root drops to it) or an
// earlier run may have left in its way: state files it must neither run nor act on, and
// cluster folders it must refuse with the reason. No cluster starts: every case ends
// before one would. One test file's thread.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const SCRIPT = path.resolve(__dirname, "../../scripts/hosted");
const BINARY = process.env.ORVEX_HOSTED_BINARY;
const AS_ROOT = process.getuid() === 0;
const NOBODY = 65534;
const ME = process.getuid();

function hosted(...args) {
  const r = spawnSync(SCRIPT, args, { encoding: "utf8", timeout: 120000 });
  return { code: r.status, err: r.stderr };
}

function folder(t, mode) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-hosted-script-"));
  fs.chmodSync(dir, mode);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (e) { return false; } };

test("a state file is never run, and only the caller's own, in a folder of its own, is acted on", async (t) => {
  // What a planted file would have the script end and remove, and the command it holds.
  const victim = spawn("sleep", ["600"], { stdio: "ignore" });
  t.after(() => victim.kill("SIGKILL"));
  const cases = [
    { label: "stop: another user's file in a shared folder", cmd: "stop", shared: true, owner: NOBODY, names: true,
      code: 1, err: /refused: .* may be written by others \(mode 1777\)/, kept: true },
    { label: "stop: another user's file in the user's folder", cmd: "stop", shared: false, owner: NOBODY, names: true,
      code: 1, err: /refused: .*hosted\.state belongs to nobody/, kept: true },
    { label: "stop: the user's own file with commands in it", cmd: "stop", shared: false, owner: ME, names: false,
      code: 0, err: /^$/, kept: false },
    { label: "start: the user's own file left by an earlier run", cmd: "start", shared: false, owner: ME, names: true,
      code: 1, err: /exists: stop that run first/, kept: true },
    { label: "start: a shared folder", cmd: "start", shared: true, owner: null, names: false,
      code: 1, err: /refused: .* may be written by others/, kept: false },
  ];
  for (const c of cases) {
    if (c.owner === NOBODY && !AS_ROOT) { t.diagnostic("skipped without root: " + c.label); continue; }
    const dir = folder(t, c.shared ? 0o1777 : 0o700);
    const state = path.join(dir, "hosted.state");
    const marker = path.join(dir, "command-ran");
    const spare = fs.mkdtempSync(path.join(dir, "spare-"));
    if (c.owner !== null) {
      const lines = (c.names ? [`HOSTED_PID=${victim.pid}`, `HOSTED_DIR=${spare}`, `HOSTED_DATA=${spare}`] : [])
        .concat([`touch ${marker}`, `HOSTED_URL=$(touch ${marker})`, `: \`touch ${marker}\``]);
      fs.writeFileSync(state, lines.join("\n") + "\n", { mode: 0o644 });
      fs.chownSync(state, c.owner, c.owner);
    }
    const r = hosted(c.cmd, "--state", state, "--binary", BINARY || "/bin/false");
    assert.strictEqual(r.code, c.code, c.label + ": " + r.err);
    assert.match(r.err, c.err, c.label);
    assert.strictEqual(fs.existsSync(marker), false, c.label + ": the file's command ran");
    assert.strictEqual(alive(victim.pid), true, c.label + ": the named process was ended");
    assert.strictEqual(fs.existsSync(spare), true, c.label + ": the named folder was removed");
    assert.strictEqual(fs.existsSync(state), c.kept, c.label + ": the state file");
  }
});

test("a kept cluster's folder that is not the caller's own, or from another schema, is refused with the reason", async (t) => {
  if (!AS_ROOT) return t.skip("needs root to act as a second user");
  assert.ok(BINARY, "ORVEX_HOSTED_BINARY names the built program");
  const mkdirAs = (dir, uid) => { fs.mkdirSync(dir, { mode: 0o700 }); fs.chownSync(dir, uid, uid); };
  const cases = [
    { label: "the folder made by another user", make: (orvex, hosted) => { fs.mkdirSync(orvex); mkdirAs(hosted, NOBODY); },
      err: /refused: \S+\/orvex\/hosted belongs to nobody, not to root\. Remove \S+ \(all accounts, posts and media/ },
    { label: "its parent made by another user", make: (orvex) => mkdirAs(orvex, NOBODY),
      err: /refused: \S+\/orvex belongs to nobody, not to root; the cluster's folder must be in a folder of the caller's alone/ },
    { label: "a link to a folder of the user's", make: (orvex, hosted, base) => {
      fs.mkdirSync(orvex); fs.mkdirSync(path.join(base, "elsewhere")); fs.symlinkSync(path.join(base, "elsewhere"), hosted);
    }, err: /refused: \S+\/orvex\/hosted is a symbolic link, not a folder/ },
    { label: "a pass file others may write", make: (orvex, hosted) => {
      fs.mkdirSync(hosted, { recursive: true, mode: 0o711 });
      fs.mkdirSync(path.join(hosted, "storage"), { mode: 0o700 });
      for (const f of ["super.pgpass", "layer.pgpass", "schema.sha256"]) fs.writeFileSync(path.join(hosted, f), "x\n", { mode: 0o600 });
      fs.chmodSync(path.join(hosted, "layer.pgpass"), 0o666);
    }, err: /refused: \S+\/layer\.pgpass may be written by others \(mode 666\)/ },
    { label: "a cluster made with another schema", make: (orvex, hosted) => {
      fs.mkdirSync(hosted, { recursive: true, mode: 0o711 });
      fs.mkdirSync(path.join(hosted, "storage"), { mode: 0o700 });
      mkdirAs(path.join(hosted, "data"), fs.statSync("/var/lib/postgresql").uid);
      for (const f of ["super.pgpass", "layer.pgpass", "schema.sha256"]) fs.writeFileSync(path.join(hosted, f), "x\n", { mode: 0o600 });
    }, err: /\S+\/orvex\/hosted was made with another version of src\/hosted\/schema\.sql; remove it/ },
  ];
  for (const c of cases) {
    const base = folder(t, 0o711);
    const orvex = path.join(base, "orvex");
    const kept = path.join(orvex, "hosted");
    c.make(orvex, kept, base);
    const before = spawnSync("ls", ["-lanR", orvex], { encoding: "utf8" }).stdout;
    const states = folder(t, 0o700);
    const r = hosted("start", "--state", path.join(states, "hosted.state"), "--data", kept, "--port", "0", "--binary", BINARY);
    assert.strictEqual(r.code, 1, c.label + ": " + r.err);
    assert.match(r.err, c.err, c.label);
    assert.strictEqual(spawnSync("ls", ["-lanR", orvex], { encoding: "utf8" }).stdout, before, c.label + ": left as it was");
    assert.deepStrictEqual(fs.readdirSync(states), [], c.label + ": no state written");
  }
});
