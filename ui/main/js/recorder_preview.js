// The Recorder tab's live preview: one layer element per visual scene source on the stage
// (renderStageOverlays), the styling of text layers (applyTextOverlayStyles), and the
// preview loop (startObsPreviewLoop) that fetches one still per distinct capture target
// per pass and shows it in every layer of that target. A still is made by the back end no
// wider than the largest layer showing it, its pixels read from the BMP's bytes, scaled by
// the engine off the page's thread (createImageBitmap) to that layer's size, and drawn into
// each layer's canvas at the layer's own size.
// Needs: the scene (state.sceneSources, VISUAL_SOURCE_TYPES, CAPTURE_SOURCE_TYPES,
// findSceneSource, ensureSourceTransform, normalizeTextConfig, captureTargetFromSceneSource,
// openSourceContextMenu), the stage's placing and gestures (applyStageTransforms,
// onStageCanvasMouseDown, autoFitBrowserSourceHeight), the camera (recorder_camera.js).
// Its state is `state.stage`. Plain page-global functions; the page's single thread.
// Prefix: stage.
// Provides: renderStageOverlays, applyTextOverlayStyles, startObsPreviewLoop.

state.stage = {
  stills: new Map(), // JSON text of a capture target -> its latest still: {bitmap, serial}
  decoding: new Map(), // target text -> the still waiting for the running decode (or null)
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

// The canvas size (device pixels) a layer's still is drawn at: the layer's own box.
function stageStillSize(canvas) {
  const ratio = window.devicePixelRatio || 1;
  return { w: Math.max(1, Math.round(canvas.clientWidth * ratio)), h: Math.max(1, Math.round(canvas.clientHeight * ratio)) };
}

// Draws `still` into a layer's canvas at the canvas's size; a canvas already showing it at
// that size is left alone.
function stageDrawStill(canvas, still) {
  const { w, h } = stageStillSize(canvas);
  if (canvas.dataset.still === String(still.serial) && canvas.width === w && canvas.height === h) return;
  if (canvas.width !== w || canvas.height !== h) Object.assign(canvas, { width: w, height: h });
  canvas.getContext("2d").drawImage(still.bitmap, 0, 0, w, h);
  canvas.dataset.still = String(still.serial);
}

function stageFillCapture(layer, src) {
  const canvas = stageContent(layer, "capture", () => {
    const c = makeEl("canvas", "stage-layer-still");
    c.setAttribute("role", "img");
    return c;
  });
  canvas.setAttribute("aria-label", src.name);
  const still = state.stage.stills.get(JSON.stringify(captureTargetFromSceneSource(src)));
  if (still && src.visible) stageDrawStill(canvas, still);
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
  if (src.heldBack) return stagePlaceholder(layer, src.name, "(Browser source off)");
  const wrap = stageContent(layer, "browser", () => {
    const w = makeEl("div", "stage-browser-wrap");
    const frame = makeEl("iframe", "stage-browser-iframe");
    frame.setAttribute("allow", STAGE_FRAME_ALLOW);
    frame.setAttribute("allowtransparency", "true");
    frame.setAttribute("sandbox", STAGE_FRAME_SANDBOX);
    frame.referrerPolicy = "no-referrer";
    frame.addEventListener("load", () => {
      const source = stageSourceOf(layer);
      if (source) autoFitBrowserSourceHeight(source, frame);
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
  applyStageTransforms();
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

function stageStillCanvases(group) {
  return group.ids.map((id) => {
    const layer = stageFindLayer(id);
    return layer && layer.querySelector(".stage-layer-still");
  }).filter(Boolean);
}

// The size (device pixels) of the largest layer showing a group's target, or null when none
// is laid out on the stage (its tab hidden).
function stageGroupSize(group) {
  const sizes = stageStillCanvases(group).filter((c) => c.clientWidth > 0).map(stageStillSize);
  if (!sizes.length) return null;
  return { w: Math.max(...sizes.map((s) => s.w)), h: Math.max(...sizes.map((s) => s.h)) };
}

// One request per distinct target; a failed, short or undecodable answer keeps the group's
// last still. The back end makes the still no wider than the largest layer showing it, and
// the engine decodes it off the page's thread at that layer's size, so the page only
// moves and copies a picture of the stage's size. The pass does
// not wait for the decode: one runs per target at a time, and a still that arrives while
// one runs waits in its place (a newer one replaces it).
async function stageFetchStill(key, group) {
  let bytes;
  const size = stageGroupSize(group);
  const args = size ? { target: group.target, width: size.w } : { target: group.target };
  try {
    // As a request where the host takes one: a still's bytes reach the page off its thread.
    bytes = await invoke("get_preview_frame", args, { request: true });
  } catch (e) {
    return;
  }
  if (!bytes || !(bytes.byteLength >= STAGE_MIN_STILL_BYTES)) return;
  const decoding = state.stage.decoding;
  if (decoding.has(key)) {
    decoding.set(key, { bytes, group });
    return;
  }
  decoding.set(key, null);
  stageDecodeStill(key, bytes, group);
}

// The pixels of a still (an uncompressed 32-bit BMP, rows bottom-up unless its height is
// negative, alpha ignored: the still is opaque), or null when the bytes are not one. Read here
// rather than decoded from a blob, which would copy the bytes to the browser's blob store and
// back: the preview's cost is mostly its stills' bytes moving.
function stageStillPixels(bytes) {
  const buffer = ArrayBuffer.isView(bytes) ? bytes.buffer : bytes;
  const at = ArrayBuffer.isView(bytes) ? bytes.byteOffset : 0;
  const length = bytes.byteLength;
  if (length < STAGE_MIN_STILL_BYTES) return null;
  const head = new DataView(buffer, at, length);
  if (head.getUint16(0, true) !== 0x4d42 || head.getUint16(28, true) !== 32 || head.getUint32(30, true) !== 0) return null;
  const offset = head.getUint32(10, true);
  const w = head.getInt32(18, true);
  const stored = head.getInt32(22, true);
  const h = Math.abs(stored);
  if (!(w > 0 && h > 0) || offset + w * h * 4 > length) return null;
  // A copy of the rows, aligned for reading whole pixels.
  const src = new Uint32Array(buffer.slice(at + offset, at + offset + w * h * 4));
  const image = new ImageData(w, h);
  const dst = new Uint32Array(image.data.buffer);
  for (let y = 0; y < h; y++) {
    const from = (stored > 0 ? h - 1 - y : y) * w;
    const to = y * w;
    for (let x = 0; x < w; x++) {
      const p = src[from + x]; // B, G, R, A in memory: 0xAARRGGBB read little-endian
      dst[to + x] = 0xff000000 | ((p & 0xff) << 16) | (p & 0xff00) | ((p >>> 16) & 0xff);
    }
  }
  return image;
}

async function stageDecodeStill(key, bytes, group) {
  const size = stageGroupSize(group);
  const scaled = size ? { resizeWidth: size.w, resizeHeight: size.h, resizeQuality: "medium" } : {};
  let bitmap = null;
  try {
    const pixels = stageStillPixels(bytes);
    if (pixels) bitmap = await createImageBitmap(pixels, scaled);
  } catch (e) { /* the group keeps its last still */ }
  if (bitmap) {
    const cache = state.stage.stills;
    const previous = cache.get(key);
    const still = { bitmap, serial: previous ? previous.serial + 1 : 1 };
    cache.set(key, still);
    for (const canvas of stageStillCanvases(group)) stageDrawStill(canvas, still);
    if (previous) previous.bitmap.close();
  }
  const waiting = state.stage.decoding.get(key);
  if (waiting) {
    state.stage.decoding.set(key, null);
    stageDecodeStill(key, waiting.bytes, waiting.group);
  } else {
    state.stage.decoding.delete(key);
  }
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
        await sleep(STAGE_IDLE_MS);
        continue;
      }
      await stagePreviewPass();
      await sleep(STAGE_PASS_GAP_MS);
    }
  } finally {
    stage.previewLoopActive = false;
    camReleaseIfUnused();
  }
}
