// The Recorder tab's live preview: one layer element per visual scene source on the stage
// (renderStageOverlays), the styling of text layers (applyTextOverlayStyles), and the
// preview loop (startObsPreviewLoop) that fetches one still per distinct capture target
// per pass and shows it in every layer of that target.
// Needs: the scene (state.sceneSources, VISUAL_SOURCE_TYPES, CAPTURE_SOURCE_TYPES,
// findSceneSource, ensureSourceTransform, normalizeTextConfig, captureTargetFromSceneSource,
// openSourceContextMenu), the stage's placing and gestures (applyStageTransforms,
// onStageCanvasMouseDown, autoFitBrowserSourceHeight), the camera (recorder_camera.js).
// Its state is `state.stage`. Plain page-global functions; the page's single thread.

state.stage = {
  targetBlobCache: new Map(), // JSON text of a capture target -> object URL of its latest still
  previewLoopActive: false,
};

const STAGE_IDLE_MS = 500; // a loop's step while the window is hidden or unfocused
const STAGE_PASS_GAP_MS = 140;
const STAGE_MIN_STILL_BYTES = 55; // a BMP header alone is 54 bytes
// What a browser layer's page may use. Never the camera, microphone or screen: the desktop
// host's camera rule sees the window's page, not the frame that asks, and leaves frames of
// other origins to this list.
const STAGE_FRAME_ALLOW = "autoplay; encrypted-media; clipboard-write; fullscreen";
const STAGE_FRAME_SANDBOX = "allow-scripts allow-same-origin allow-forms";
const STAGE_TEXT_SHADOW = "0 2px 6px rgba(0, 0, 0, 0.85)";
const STAGE_TEXT_JUSTIFY = { left: "flex-start", right: "flex-end", center: "center" };

const stageSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Neither loop polls while the window is hidden or has no focus.
function stageWindowIdle() {
  return document.hidden || !document.hasFocus();
}

function stageFindLayer(id) {
  const box = $("obs-stage-overlays");
  if (!box) return null;
  for (const layer of box.children) if (layer.dataset.sourceId === id) return layer;
  return null;
}

function stageSourceOf(layer) {
  return findSceneSource(layer.dataset.sourceId);
}

// The layer's one content element, kept while it is of `kind`, else replaced by `make()`.
function stageContent(layer, kind, make) {
  const current = layer.firstElementChild;
  if (current && current.dataset.stageKind === kind) return current;
  const made = make();
  made.dataset.stageKind = kind;
  layer.replaceChildren(made);
  return made;
}

function stagePlaceholder(layer, name, line) {
  const box = stageContent(layer, "placeholder:" + line, () => {
    const p = makeEl("div", "stage-placeholder");
    p.append(makeEl("span", "stage-placeholder-name"), makeEl("span", "stage-placeholder-line", line));
    return p;
  });
  setText(box.firstChild, name);
  return box;
}

function stageNewLayer(src) {
  const layer = makeEl("div", "stage-overlay-item");
  layer.dataset.sourceId = src.id;
  layer.dataset.sourceType = src.type;
  layer.addEventListener("mousedown", (e) => {
    if (e.button === 0) onStageCanvasMouseDown(e);
  });
  layer.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    openSourceContextMenu(e.clientX, e.clientY, layer.dataset.sourceId);
  });
  return layer;
}

function stageFillCapture(layer, src) {
  const img = stageContent(layer, "capture", () => {
    const i = makeEl("img", "stage-layer-video-img");
    i.draggable = false;
    return i;
  });
  img.alt = src.name;
  const still = state.stage.targetBlobCache.get(JSON.stringify(captureTargetFromSceneSource(src)));
  if (still && img.getAttribute("src") !== still) img.src = still;
}

function stageFillCamera(layer, src) {
  const current = layer.firstElementChild;
  if (current && current.dataset.stageKind === "placeholder:(Camera Standby)") {
    setText(current.firstChild, src.name);
    return;
  }
  const video = stageContent(layer, "camera", () => {
    const v = makeEl("video", "stage-layer-webcam-vid");
    v.muted = true;
    v.autoplay = true;
    v.playsInline = true;
    return v;
  });
  // Opened only while the layer shows on the Recorder tab; a stream stopped meanwhile
  // opens again for it.
  if (!src.visible || state.activeTab !== "recorder" || camHolds(video)) return;
  ensureWebcamStreamForVideo(video).then((ok) => {
    if (!ok && video.isConnected) stagePlaceholder(layer, src.name, "(Camera Standby)");
  });
}

function stageFillBrowser(layer, src) {
  const url = String((src.config && src.config.url) || "").trim();
  layer.classList.toggle("interactive-browser", !!src.interactive);
  if (!url) return stagePlaceholder(layer, src.name, "(Set Overlay URL in Properties)");
  const wrap = stageContent(layer, "browser", () => {
    const w = makeEl("div", "stage-browser-wrap");
    const frame = makeEl("iframe", "stage-browser-iframe");
    frame.setAttribute("allow", STAGE_FRAME_ALLOW);
    frame.setAttribute("allowtransparency", "true");
    frame.setAttribute("sandbox", STAGE_FRAME_SANDBOX);
    frame.referrerPolicy = "no-referrer";
    frame.addEventListener("load", () => {
      const source = stageSourceOf(layer);
      if (source) callIfPresent("autoFitBrowserSourceHeight", source, frame);
    });
    w.append(frame);
    return w;
  });
  const frame = wrap.firstElementChild;
  frame.title = src.name;
  if (frame.dataset.loadedUrl !== url) {
    frame.dataset.loadedUrl = url;
    frame.src = url;
  }
}

function stageFillImage(layer, src) {
  const path = String((src.config && src.config.imagePath) || "");
  if (!path) return stagePlaceholder(layer, src.name, "");
  const img = stageContent(layer, "image", () => {
    const i = makeEl("img", "stage-overlay-img");
    i.draggable = false;
    return i;
  });
  img.alt = src.name;
  if (img.dataset.path !== path) {
    img.dataset.path = path;
    img.src = /^(http|data:)/.test(path) ? path : convertFileSrc(path);
  }
}

function stageFillText(layer, src) {
  const el = stageContent(layer, "text", () => makeEl("div", "stage-overlay-text"));
  applyTextOverlayStyles(el, src.config, src.name);
}

const STAGE_FILLERS = {
  display_capture: stageFillCapture,
  game_capture: stageFillCapture,
  window_capture: stageFillCapture,
  video_device: stageFillCamera,
  browser_source: stageFillBrowser,
  image_overlay: stageFillImage,
  text_gdi: stageFillText,
};

function renderStageOverlays() {
  const box = $("obs-stage-overlays");
  if (!box) return;
  const old = new Map(Array.from(box.children, (layer) => [layer.dataset.sourceId, layer]));
  state.sceneSources.forEach((src, index) => {
    if (!VISUAL_SOURCE_TYPES.includes(src.type)) return;
    const t = ensureSourceTransform(src);
    let layer = old.get(src.id);
    old.delete(src.id);
    if (layer && layer.dataset.sourceType !== src.type) {
      layer.remove();
      layer = null;
    }
    if (!layer) box.append((layer = stageNewLayer(src)));
    layer.style.zIndex = String(index + 1);
    layer.style.display = src.visible ? "" : "none";
    Object.assign(layer.style, { left: t.x + "%", top: t.y + "%", width: t.w + "%", height: t.h + "%" });
    STAGE_FILLERS[src.type](layer, src);
  });
  for (const layer of old.values()) layer.remove();
  callIfPresent("applyStageTransforms");
  camReleaseIfUnused();
}

function applyTextOverlayStyles(el, config, fallbackText) {
  if (!el) return;
  const c = normalizeTextConfig(config, fallbackText);
  const s = el.style;
  el.textContent = c.text;
  s.fontFamily = c.fontFamily;
  s.fontSize = c.fontSize + "px";
  s.color = c.color;
  s.fontWeight = c.bold ? "700" : "400";
  s.fontStyle = c.italic ? "italic" : "normal";
  s.textTransform = c.uppercase ? "uppercase" : "none";
  s.textShadow = c.shadow ? STAGE_TEXT_SHADOW : "none";
  s.textAlign = c.align;
  s.justifyContent = STAGE_TEXT_JUSTIFY[c.align] || "center";
  s.padding = Math.round(0.7 * c.bgPadding) + "px " + Math.round(1.4 * c.bgPadding) + "px";
  s.borderRadius = c.bgRadius + "px";
  const shown = c.bgOpacity > 0;
  const blur = shown && c.bgOpacity < 98 ? "blur(10px)" : "none";
  s.background = shown ? hexToRgba(c.bgColor, c.bgOpacity) : "transparent";
  s.border = shown && c.bgOpacity >= 20 ? "1px solid rgba(255, 255, 255, 0.14)" : "none";
  s.setProperty("backdrop-filter", blur);
  s.setProperty("-webkit-backdrop-filter", blur);
}

// One request per distinct target; a failed or short answer keeps the group's last still.
async function stageFetchStill(key, group) {
  let bytes;
  try {
    bytes = await invoke("get_preview_frame", { target: group.target });
  } catch (e) {
    return;
  }
  if (!bytes || !(bytes.byteLength >= STAGE_MIN_STILL_BYTES)) return;
  const cache = state.stage.targetBlobCache;
  const url = URL.createObjectURL(new Blob([bytes], { type: "image/bmp" }));
  const previous = cache.get(key);
  cache.set(key, url);
  for (const id of group.ids) {
    const layer = stageFindLayer(id);
    const img = layer && layer.querySelector(".stage-layer-video-img");
    if (img) img.src = url;
  }
  if (previous) URL.revokeObjectURL(previous);
}

function stagePreviewPass() {
  const groups = new Map();
  for (const src of state.sceneSources) {
    if (!src.visible || !CAPTURE_SOURCE_TYPES.includes(src.type)) continue;
    const target = captureTargetFromSceneSource(src);
    const key = JSON.stringify(target);
    if (!groups.has(key)) groups.set(key, { target, ids: [] });
    groups.get(key).ids.push(src.id);
  }
  return Promise.all(Array.from(groups, ([key, group]) => stageFetchStill(key, group)));
}

async function startObsPreviewLoop() {
  const stage = state.stage;
  if (stage.previewLoopActive || !invoke) return;
  stage.previewLoopActive = true;
  try {
    while (state.activeTab === "recorder") {
      if (stageWindowIdle()) {
        await stageSleep(STAGE_IDLE_MS);
        continue;
      }
      await stagePreviewPass();
      await stageSleep(STAGE_PASS_GAP_MS);
    }
  } finally {
    stage.previewLoopActive = false;
    camReleaseIfUnused();
  }
}
