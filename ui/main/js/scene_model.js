// The Recorder tab's scene: the typed layers of `state.sceneSources` (first element the
// bottom layer, last the top), their repairs at load and the four default layers, default
// rectangles, text settings, capture targets and descriptions, the undo and redo history,
// the legacy single capture target kept in step with the scene, and the browser layers held
// back after the window's page was ended.
// Needs: state, savePrefs, showToast, deepCopy, isObject,
// syncSettingsUI, TEXT_FONT_OPTIONS (fonts.js), renderSceneSources (scene_dock.js).
// Plain page-global functions; the page's single thread.
// Prefix: scene.
// Provides: SOURCE_TYPES, VISUAL_SOURCE_TYPES, AUDIO_SOURCE_TYPES, CAPTURE_SOURCE_TYPES,
// sourceTypeName, makeLineIcon, makeSourceTypeIcon, newSceneSourceId, findSceneSource,
// defaultTransformForSource, ensureSourceTransform, normalizeTextConfig,
// captureTargetFromSceneSource, selectSceneSource, cloneSceneSnapshot, pushSceneUndo,
// pushSceneSnapshot, undoSceneAction, redoSceneAction, finishSceneChange,
// updateLiveCaptureFromSources, SCENE_HELD_LINES, heldBrowserLayers.

// Each type's display name and kind, in the add dialog's order. `icon` is the path data
// of its 24 px line icon.
const SOURCE_TYPES = {
  display_capture: { name: "Display Capture", kind: "capture",
    icon: "M3 4h18v12H3zM8 20h8M12 16v4" },
  game_capture: { name: "Game Capture", kind: "capture",
    icon: "M6 9h12a4 4 0 0 1 0 8l-2-2H8l-2 2a4 4 0 0 1 0-8zM8 11v3M6.5 12.5h3M15 12h.01M17 14h.01" },
  window_capture: { name: "Window Capture", kind: "capture",
    icon: "M3 5h18v14H3zM3 9h18M6 7h.01M8.5 7h.01" },
  video_device: { name: "Video Capture Device", kind: "visual",
    icon: "M3 7h12v10H3zM15 10l6-3v10l-6-3" },
  browser_source: { name: "Browser Source", kind: "visual",
    icon: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18" },
  image_overlay: { name: "Image Overlay", kind: "visual",
    icon: "M3 5h18v14H3zM3 16l5-5 4 4 3-3 6 6M15 9h.01" },
  text_gdi: { name: "Text", kind: "visual", icon: "M5 6V4h14v2M12 4v16M9 20h6" },
  audio_input: { name: "Audio Input (Mic)", kind: "audio",
    icon: "M9 3h6v11H9zM5 11a7 7 0 0 0 14 0M12 18v3" },
  desktop_audio: { name: "Desktop Audio", kind: "audio",
    icon: "M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11" },
  app_audio: { name: "Program Audio", kind: "audio",
    icon: "M4 4h16v12H4zM9 20h6M10 8v5l4-2.5z" },
};

const VISUAL_SOURCE_TYPES = ["display_capture", "game_capture", "window_capture", "video_device",
  "browser_source", "text_gdi", "image_overlay"];
const AUDIO_SOURCE_TYPES = ["desktop_audio", "audio_input", "app_audio"];
const CAPTURE_SOURCE_TYPES = ["display_capture", "game_capture", "window_capture"];

const SCENE_MAX_UNDO_HISTORY = 40;
// Snapshots {sources, selectedId, label}, oldest first; page memory only.
const sceneUndoStack = [];
const sceneRedoStack = [];

function sourceTypeName(type) {
  return SOURCE_TYPES[type] ? SOURCE_TYPES[type].name : String(type || "");
}

// A 24 px line icon (stroke-drawn path data) as an SVG element.
function makeLineIcon(pathData, className) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", className);
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", pathData);
  svg.appendChild(path);
  return svg;
}

// The type's line icon (class `src-type-icon`), shown in the dock rows and mixer channels.
function makeSourceTypeIcon(type) {
  return makeLineIcon((SOURCE_TYPES[type] || SOURCE_TYPES.display_capture).icon, "src-type-icon");
}

function newSceneSourceId() {
  let tail = "";
  while (tail.length < 5) tail += Math.floor(Math.random() * 36).toString(36);
  return "src_" + Date.now() + "_" + tail;
}

function findSceneSource(id) {
  return state.sceneSources.find((s) => s.id === id) || null;
}

function sceneDefaultSources() {
  const device = (id, type, name, deviceName) =>
    ({ id, type, name, visible: true, locked: false, config: { deviceId: "default", deviceName, volume: 100, muted: false } });
  return [
    device("src_default_audio_in", "audio_input", "Mic / Aux", "Default Microphone"),
    device("src_default_audio_out", "desktop_audio", "Desktop Audio", "Default Output"),
    { id: "src_default_game", type: "game_capture", name: "Game Capture", visible: false, locked: false,
      config: { gameTitle: "" } },
    { id: "src_default_display", type: "display_capture", name: "Display Capture", visible: true, locked: false,
      config: { monitorMode: "primary", monitorIndex: 0 } },
  ];
}

// One stored layer with its repairs. Layers that are not objects are dropped, and a layer
// without a usable id (or with one an earlier layer took) gets a new one, so selection and
// deletion always find exactly one layer.
function sceneRepairSource(stored, takenIds) {
  if (!isObject(stored)) return null;
  const source = Object.assign({}, stored);
  if (!SOURCE_TYPES[source.type]) source.type = "display_capture";
  source.config = isObject(source.config) ? deepCopy(source.config) : { monitorMode: "primary", monitorIndex: 0 };
  if (AUDIO_SOURCE_TYPES.includes(source.type)) {
    if (typeof source.config.volume !== "number" || !Number.isFinite(source.config.volume)) source.config.volume = 100;
    if (typeof source.config.muted !== "boolean") source.config.muted = false;
  }
  source.visible = source.visible !== false;
  source.locked = !!source.locked;
  if (typeof source.id !== "string" || source.id === "" || takenIds.has(source.id)) source.id = newSceneSourceId();
  takenIds.add(source.id);
  if (typeof source.name !== "string") source.name = sourceTypeName(source.type);
  return source;
}

function sceneLoadSources(stored) {
  const taken = new Set();
  const repaired = Array.isArray(stored) ? stored.map((s) => sceneRepairSource(s, taken)).filter(Boolean) : [];
  return repaired.length ? repaired : sceneDefaultSources();
}

state.sceneSources = sceneLoadSources(state.sceneSources);

// Held-back browser layers ---------------------------------------------------------------
// The desktop host loads the page again, with `ended` in its address, after its web process
// crashed, ran out of memory or stopped answering. A browser layer's web page runs in that
// same process, and one that never yields would end it again at every load, and at every
// start, the layer being saved with the scene. So every browser layer with a page is held
// back then: its `heldBack` names why, its page is not loaded, and it stays so (saved) until
// the user turns it back on or removes it in the Sources dock.

// The line saying why, by the host's word for the end.
const SCENE_HELD_LINES = {
  unanswering: "The window stopped responding and was reloaded.",
  crashed: "The window's page crashed and was reloaded.",
  memory: "The window's page ran out of memory and was reloaded.",
};

function heldBrowserLayers() {
  return state.sceneSources.filter((s) => s.type === "browser_source" && s.heldBack);
}

function sceneHoldBackBrowserLayers(reason) {
  let held = false;
  for (const source of state.sceneSources) {
    if (source.type !== "browser_source" || source.heldBack || !String(source.config.url || "").trim()) continue;
    source.heldBack = reason;
    held = true;
  }
  if (held) savePrefs();
}

// Read once, before any layer is drawn, and taken out of the address: a later load of the
// page is not an end.
function sceneTakeEndReason() {
  const params = new URLSearchParams(location.search);
  const reason = params.get("ended");
  if (reason === null) return;
  params.delete("ended");
  const query = params.toString();
  history.replaceState(history.state, "", location.pathname + (query ? "?" + query : "") + location.hash);
  if (Object.hasOwn(SCENE_HELD_LINES, reason)) sceneHoldBackBrowserLayers(reason);
}

sceneTakeEndReason();

function defaultTransformForSource(type, config) {
  const c = isObject(config) ? config : {};
  const rect = (x, y, w, h) => ({ x, y, w, h });
  if (type === "text_gdi") {
    const at = { "top-left": [3, 4], "top-right": [71, 4], "bottom-right": [71, 80] }[c.position] || [3, 80];
    return rect(at[0], at[1], 26, 9);
  }
  if (type === "image_overlay") {
    const at = { "top-left": [3, 4], "bottom-left": [3, 74], "bottom-right": [77, 74] }[c.position] || [77, 4];
    return rect(at[0], at[1], 20, 18);
  }
  if (type === "video_device") return rect(71, 66, 26, 28);
  if (type === "browser_source") return rect(3, 5, 42, 48);
  return rect(0, 0, 100, 100);
}

// The layer's rectangle, its missing or non-numeric values filled from the type's default,
// repaired in place: callers hold on to it while they change it.
function ensureSourceTransform(source) {
  const fallback = defaultTransformForSource(source.type, source.config);
  if (!isObject(source.transform)) source.transform = {};
  const t = source.transform;
  const num = (v) => typeof v === "number" && Number.isFinite(v);
  for (const key of ["x", "y", "w", "h"]) if (!num(t[key])) t[key] = fallback[key];
  return t;
}

function normalizeTextConfig(config, fallbackText = "REC • 60 FPS") {
  const c = isObject(config) ? config : {};
  const limited = (value, lo, hi, dflt) => {
    const n = typeof value === "number" ? value : Number(value);
    return value === undefined || value === null || value === "" || !Number.isFinite(n) ? dflt : Math.min(hi, Math.max(lo, n));
  };
  const size = Number(c.fontSize);
  return {
    text: typeof c.text === "string" && c.text !== "" ? c.text : fallbackText,
    fontFamily: typeof c.fontFamily === "string" && c.fontFamily !== "" ? c.fontFamily : TEXT_FONT_OPTIONS[0].family,
    fontSize: Number.isFinite(size) && size !== 0 ? Math.min(96, Math.max(10, size)) : 18,
    color: typeof c.color === "string" && c.color !== "" ? c.color : "#f4f4f5",
    bold: c.bold !== false,
    italic: c.italic === true,
    uppercase: c.uppercase === true,
    shadow: c.shadow !== false,
    align: ["left", "center", "right"].includes(c.align) ? c.align : "center",
    bgColor: typeof c.bgColor === "string" && c.bgColor !== "" ? c.bgColor : "#09090b",
    bgOpacity: limited(c.bgOpacity, 0, 100, 72),
    bgRadius: limited(c.bgRadius, 0, 28, 6),
    bgPadding: limited(c.bgPadding, 0, 32, 8),
    position: typeof c.position === "string" && c.position !== "" ? c.position : "bottom-left",
  };
}

function captureTargetFromSceneSource(source) {
  const c = (source && isObject(source.config)) ? source.config : {};
  const title = (v) => (typeof v === "string" ? v : "");
  switch (source && source.type) {
    case "display_capture":
      return typeof c.monitorIndex === "number" && Number.isFinite(c.monitorIndex)
        ? { type: "MonitorByIndex", value: c.monitorIndex } : { type: "PrimaryMonitor" };
    case "game_capture":
      return title(c.gameTitle) ? { type: "WindowByTitle", value: c.gameTitle } : { type: "ActiveGame" };
    case "window_capture": {
      if (title(c.windowTitle)) return { type: "WindowByTitle", value: c.windowTitle };
      const first = state.sources.windows[0];
      return first ? { type: "WindowByTitle", value: first.title } : { type: "PrimaryMonitor" };
    }
    default:
      return state.target;
  }
}

function sceneDescribeSourceTarget(source) {
  const c = isObject(source.config) ? source.config : {};
  const name = source.name;
  if (source.type === "display_capture") {
    const index = typeof c.monitorIndex === "number" && Number.isFinite(c.monitorIndex) ? c.monitorIndex : 0;
    const monitor = state.sources.monitors[index];
    return name + " (Display " + (index + 1) + (monitor ? ": " + monitor.name : "") + ")";
  }
  if (source.type === "game_capture") return name + " (" + (c.gameLabel || c.gameTitle || "Auto Game") + ")";
  if (source.type === "window_capture") {
    const which = c.windowLabel || c.windowTitle;
    return which ? name + " (" + which + ")" : name;
  }
  return name;
}

// History ------------------------------------------------------------------------------

function cloneSceneSnapshot(label) {
  return { sources: deepCopy(state.sceneSources), selectedId: state.selectedSourceId, label: String(label) };
}

// Pushes a snapshot taken earlier (a gesture's start) as the newest undo step.
function pushSceneSnapshot(snapshot) {
  sceneUndoStack.push(snapshot);
  while (sceneUndoStack.length > SCENE_MAX_UNDO_HISTORY) sceneUndoStack.shift();
  sceneRedoStack.length = 0;
}

function pushSceneUndo(label) {
  pushSceneSnapshot(cloneSceneSnapshot(label));
}

// Selects the layer `id` (null: none). The one writer of state.selectedSourceId: the caller
// saves and redraws with the rest of its change.
function selectSceneSource(id) {
  state.selectedSourceId = id;
}

// The three steps every scene change ends with: save, redraw, update the legacy target.
function finishSceneChange() {
  savePrefs();
  renderSceneSources();
  updateLiveCaptureFromSources();
}

function sceneRestoreSnapshot(snapshot) {
  state.sceneSources = deepCopy(snapshot.sources);
  selectSceneSource(snapshot.selectedId);
  finishSceneChange();
}

function undoSceneAction() {
  const snapshot = sceneUndoStack.pop();
  if (!snapshot) {
    showToast("Nothing to undo");
    return;
  }
  sceneRedoStack.push(cloneSceneSnapshot(snapshot.label));
  sceneRestoreSnapshot(snapshot);
  showToast("Undid: " + snapshot.label);
}

function redoSceneAction() {
  const snapshot = sceneRedoStack.pop();
  if (!snapshot) return;
  sceneUndoStack.push(cloneSceneSnapshot(snapshot.label));
  while (sceneUndoStack.length > SCENE_MAX_UNDO_HISTORY) sceneUndoStack.shift();
  sceneRestoreSnapshot(snapshot);
  showToast("Redid: " + snapshot.label);
}

// The legacy single target and its label follow the scene's top visible capture layer.
function updateLiveCaptureFromSources() {
  const visible = state.sceneSources.filter((s) => s.visible);
  const top = visible.filter((s) => CAPTURE_SOURCE_TYPES.includes(s.type)).pop();
  if (!top) return;
  const target = captureTargetFromSceneSource(top);
  const others = visible.filter((s) => VISUAL_SOURCE_TYPES.includes(s.type)).length - 1;
  const label = sceneDescribeSourceTarget(top) + (others === 1 ? " + 1 Layer" : others > 1 ? " + " + others + " Layers" : "");
  if (JSON.stringify(target) === JSON.stringify(state.target) && label === state.targetLabel) return;
  state.target = target;
  state.targetLabel = label;
  savePrefs();
  syncSettingsUI();
}
