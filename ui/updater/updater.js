// The updater window's splash: runs the update check once, mirrors its progress events
// and hands over to the main window unless an update was applied (then the back end ends
// this process). Page-global functions; the page's single thread. Without the bridge the
// page stays as loaded.
// Prefix: updater, up.
// Provides: setProgress, onUpdateProgress, showVersion, bootUpdater.

const UPDATER_BRIDGE = window.__ORVEX__ || null;
const UPDATER_READY_STAGES = ["uptodate", "ready", "restarting"];
const UPDATER_MIN_SPLASH_MS = 880;
const UPDATER_MIN_AFTER_ANSWER_MS = 220;
// Where the window's frames are held back (a hidden window), the check does not wait longer.
// A shown splash's first frame took 15 s on two cores kept busy by other programs.
const UPDATER_FIRST_FRAME_LIMIT_MS = 30000;

function upEl(id) {
  return document.getElementById(id);
}

// A number sets the bar's width (clamped to 0..100 %); null or absent makes it sweep.
function setProgress(pct) {
  const bar = upEl("up-progress-bar");
  if (pct === null || pct === undefined) {
    bar.classList.add("indeterminate");
    return;
  }
  bar.classList.remove("indeterminate");
  bar.style.left = "0";
  bar.style.width = Math.min(100, Math.max(0, Number(pct) || 0)) + "%";
}

function onUpdateProgress(event) {
  const p = (event && event.payload) || {};
  if (p.title) upEl("up-status").textContent = String(p.title);
  if (p.detail) upEl("up-detail").textContent = String(p.detail);
  setProgress(p.percent);
  if (UPDATER_READY_STAGES.includes(p.stage)) upEl("up-logo-stage").classList.add("ready");
}

async function showVersion() {
  try {
    const version = await UPDATER_BRIDGE.invoke("updater_get_version", {});
    if (typeof version === "string" && version) upEl("up-ver-label").textContent = "v" + version;
  } catch (e) {
    // the initial label stays
  }
}

// Resolves once the page's first frame is on screen: a frame starts only after the one
// before it was shown, so the second animation frame follows the first drawn one.
function upFirstFrameShown() {
  return new Promise((resolve) => {
    const limit = setTimeout(resolve, UPDATER_FIRST_FRAME_LIMIT_MS);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(limit);
        resolve();
      }),
    );
  });
}

async function bootUpdater() {
  upEl("up-detail").textContent = "Connecting to " + ORVEX_UPDATE_HOST_NAME;
  if (!UPDATER_BRIDGE) return;
  await showVersion();
  await UPDATER_BRIDGE.listen("updater://progress", onUpdateProgress);
  // The splash's time counts from when it is seen, however long the window took to draw.
  await upFirstFrameShown();
  const started = Date.now();
  let answer = null;
  try {
    answer = await UPDATER_BRIDGE.invoke("updater_check_and_run", {});
  } catch (e) {
    answer = null; // a failed check still hands over
  }
  if (answer && answer.updated === true) return;
  const wait = Math.max(UPDATER_MIN_AFTER_ANSWER_MS, UPDATER_MIN_SPLASH_MS - (Date.now() - started));
  setTimeout(() => {
    UPDATER_BRIDGE.invoke("updater_finish_and_show_main", {}).catch(() => {});
  }, wait);
}

document.addEventListener("DOMContentLoaded", bootUpdater);
