// Helpers of the social tab's page tests against the running orvex-hosted of the test
// cluster (tests/hosted's fixture, named by ORVEX_HOSTED_STATE): calls to its API and
// test switches, users made through its API, rows changed in its database with psql (as
// another client of the project would), the page's toasts, and keyboard input. One test
// file's thread.
"use strict";

const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const { readStateFile } = require("./fixture.js");

const KEY = "sb_publishable_orvex_local_stand_in_key_000001";
const PASSWORD = "secret-pass";
const HOSTED = readStateFile(process.env.ORVEX_HOSTED_STATE);
const URL_BASE = HOSTED && HOSTED.HOSTED_URL ? HOSTED.HOSTED_URL : "";

// One call to the hosted program from the test (its test controls, or its API).
async function hosted(method, path, body, headers = {}) {
  const r = await fetch(URL_BASE + path, {
    method,
    headers: Object.assign({ apikey: KEY }, body === undefined ? {} : { "Content-Type": "application/json" }, headers),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch (e) { json = text; }
  return { status: r.status, json };
}
const control = (path, body) => hosted("POST", "/test/" + path, body);
const requestLog = async () => (await hosted("GET", "/test/log")).json;

// A user made through the API, with a finished profile (or none).
async function seedUser(email, username, { profile = true } = {}) {
  const session = (await hosted("POST", "/auth/v1/signup", { email, password: PASSWORD })).json;
  assert.ok(session && session.access_token, JSON.stringify(session));
  if (profile) {
    const made = await hosted("POST", "/rest/v1/profiles", { id: session.user.id, username, display_name: username,
      onboarding_completed: true }, { Authorization: "Bearer " + session.access_token });
    assert.strictEqual(made.status, 201, JSON.stringify(made.json));
  }
  return session;
}

// Runs SQL in the project's database as its owner. `vars` become psql variables, used in
// the text quoted as :'name' (so values never become SQL).
function sql(text, vars = {}) {
  const args = ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", HOSTED.HOSTED_SOCKET, "-U", "postgres", "-d", "orvex", "-At"];
  for (const [name, value] of Object.entries(vars)) args.push("-v", name + "=" + value);
  return execFileSync("psql", args, { input: text, encoding: "utf8",
    env: Object.assign({}, process.env, { PGPASSFILE: HOSTED.HOSTED_SUPER_PASSFILE }) });
}

// The user's profile row as the project has it.
async function profileRow(id) {
  return (await hosted("GET", "/rest/v1/profiles?id=eq." + id + "&select=*")).json[0];
}

async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const shown = showToast;
    showToast = (msg, isErr = false) => { window.__toasts.push([String(msg), !!isErr]); shown(msg, isErr); };
  });
}
const toasts = (page) => page.evaluate(() => window.__toasts.splice(0));
const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.some((e) => e[0] === t), text);
const waitToastLike = (page, re) => page.waitForFunction(([src, flags]) => window.__toasts.some((e) => new RegExp(src, flags).test(e[0])),
  [re.source, re.flags]);

// Answers at or above 400 from the hosted program and network failures the test caused
// are expected: dropped from the session's errors; anything else stays.
function dropExpectedErrors(session) {
  session.errors = session.errors.filter((e) =>
    !(e.startsWith("answer ") && e.includes(URL_BASE)) && !/Failed to load resource/.test(e));
}

async function typeInto(page, id, text) {
  await page.focus("#" + id);
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.type(text);
}
async function pressOn(page, id) {
  await page.focus("#" + id);
  await page.keyboard.press("Enter");
}

module.exports = { KEY, PASSWORD, HOSTED, URL_BASE, hosted, control, requestLog, seedUser, sql, profileRow, recordToasts, toasts,
  waitToast, waitToastLike, dropExpectedErrors, typeInto, pressOn };
