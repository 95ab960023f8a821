// The Recorder tab's preview stage: places each layer at its source's rectangle, draws the
// transform box around the active source, and lets the user select, move and resize a
// layer (with a small snap to the frame's edges) and fit it back to its default
// rectangle. It also sizes browser layers: their page is laid out at a fixed width and
// scaled into the layer, and its height follows the page's content (read when the page
// is readable, or posted by the page itself).
// Needs: state.sceneSources / selectedSourceId, selectSceneSource, VISUAL_SOURCE_TYPES, ensureSourceTransform,
// defaultTransformForSource, cloneSceneSnapshot, pushSceneUndo, pushSceneSnapshot,
// renderSceneSources, openSourceContextMenu, savePrefs, showToast. The layers themselves
// (`stage-overlay-item`, with the browser page `stage-browser-iframe`) are made by the
// preview's renderStageOverlays. Plain page-global functions; the page's single thread.
// Prefix: xf.
// Provides: applyStageTransforms, onStageCanvasMouseDown, resetSelectedSourceTransform,
// autoFitBrowserSourceHeight, wireStageTransform.

// The gesture in progress (from a press on the stage to the next release), or null.
state.stageDrag = null;

const XF_FALLBACK_SIZE = { w: 854, h: 480 };
const XF_SNAP = 1.5; // percent of the frame
const XF_MIN_SIZE = 8;
const XF_MAX_SIZE = 200;

function xfFrameSize() {
  const frame = $("obs-viewport-frame");
  const w = frame ? frame.clientWidth : 0;
  const h = frame ? frame.clientHeight : 0;
  return w > 0 && h > 0 ? { w, h } : { ...XF_FALLBACK_SIZE };
}

function xfIsVisual(source) {
  return !!source && VISUAL_SOURCE_TYPES.includes(source.type);
}

function xfActiveTarget() {
  const selected = findSceneSource(state.selectedSourceId);
  if (selected && selected.visible && xfIsVisual(selected)) return selected;
  for (let i = state.sceneSources.length - 1; i >= 0; i--) {
    const s = state.sceneSources[i];
    if (s.visible && xfIsVisual(s)) return s;
  }
  return null;
}

function xfPlace(node, t) {
  node.style.left = t.x + "%";
  node.style.top = t.y + "%";
  node.style.width = t.w + "%";
  node.style.height = t.h + "%";
}

// Places every layer and the transform box after a change of a rectangle, visibility or
// order. During a gesture this is all that runs: positions change, nothing is rebuilt.
function applyStageTransforms() {
  const size = xfFrameSize();
  const container = $("obs-stage-overlays");
  if (container) {
    const index = new Map(state.sceneSources.map((s, i) => [s.id, i]));
    for (const layer of container.querySelectorAll(".stage-overlay-item")) {
      const i = index.get(layer.dataset.sourceId);
      if (i === undefined) continue;
      const source = state.sceneSources[i];
      layer.style.zIndex = String(i + 1);
      layer.style.display = source.visible ? "" : "none";
      xfPlace(layer, ensureSourceTransform(source));
      if (source.type === "browser_source") xfUpdateBrowserScale(layer, source, size.w, size.h);
    }
  }
  const box = $("obs-transform-box");
  if (!box) return;
  const target = xfActiveTarget();
  box.hidden = !target;
  if (!target) return;
  xfPlace(box, ensureSourceTransform(target));
  box.classList.toggle("locked", !!target.locked);
  // A browser page in interaction mode takes the pointer: the box over it lets it through.
  box.classList.toggle("passthrough", target.type === "browser_source" && !!target.interactive);
}

function xfBrowserWidth(config) {
  const width = Number(config && config.width);
  return Math.max(240, Number.isFinite(width) && width !== 0 ? width : 600);
}

// The page is laid out `vw` px wide and scaled into the layer; its height fills the layer.
function xfUpdateBrowserScale(layer, source, frameWidth, frameHeight) {
  const config = isObject(source.config) ? source.config : {};
  const t = ensureSourceTransform(source);
  const vw = xfBrowserWidth(config);
  const boxW = Math.max(16, (t.w / 100) * frameWidth);
  const boxH = Math.max(16, (t.h / 100) * frameHeight);
  const scale = boxW / vw;
  const pageHeight = Math.max(60, Math.round(boxH / Math.max(0.05, scale)));
  const frame = layer.querySelector(".stage-browser-iframe");
  if (frame) {
    frame.style.width = vw + "px";
    frame.style.height = pageHeight + "px";
    frame.style.transformOrigin = "0 0";
    frame.style.transform = "scale(" + scale.toFixed(4) + ")";
  }
  const opacity = Number(config.opacity);
  const pct = Number.isFinite(opacity) && opacity !== 0 ? opacity : 100;
  layer.style.opacity = String(Math.min(1, Math.max(0.1, pct / 100)));
}

// The layer's new height for content `contentHeight` high laid out `contentWidth` wide, in
// percent of the frame, limited to 8 to 96.
function xfFittedHeight(source, contentWidth, contentHeight) {
  const size = xfFrameSize();
  const boxW = (ensureSourceTransform(source).w / 100) * size.w;
  const h = ((contentHeight * boxW) / contentWidth / size.h) * 100;
  return Math.min(96, Math.max(8, h));
}

// When a browser layer's page has loaded: its content's height, when the page is one the
// main page may read (other origins are not: the height then comes from the page's own
// message, or stays).
function autoFitBrowserSourceHeight(source, frame) {
  let doc = null;
  try {
    doc = frame && frame.contentDocument;
  } catch (e) {
    return;
  }
  if (!doc) return;
  const body = doc.body;
  const root = doc.documentElement;
  const height = (body && body.scrollHeight) || (root && root.scrollHeight) || (body && body.offsetHeight) || 0;
  const width = (body && body.scrollWidth) || (root && root.scrollWidth) || Number(source.config && source.config.width) || 600;
  if (!(height > 30 && width > 60)) return;
  ensureSourceTransform(source).h = Math.round(xfFittedHeight(source, width, height) * 100) / 100;
  savePrefs();
  applyStageTransforms();
}

// The browser source whose layer's page is the window `sender`, or null.
function xfBrowserSourceOfWindow(sender) {
  const container = $("obs-stage-overlays");
  if (!container || !sender) return null;
  for (const frame of container.querySelectorAll(".stage-browser-iframe")) {
    if (frame.contentWindow !== sender) continue;
    const layer = frame.closest(".stage-overlay-item");
    const source = layer && findSceneSource(layer.dataset.sourceId);
    return source && source.type === "browser_source" ? source : null;
  }
  return null;
}

function xfFirstNonZero(...values) {
  for (const v of values) {
    const n = Number(v);
    if (Number.isFinite(n) && n !== 0) return n;
  }
  return 0;
}

// A height posted by a layer's page. Only the page of a layer counts (the message's sender
// is that layer's frame), and only a change is saved: a page may post its height in a loop.
function xfOnFrameMessage(e) {
  if (!isObject(e.data)) return;
  const source = xfBrowserSourceOfWindow(e.source);
  if (!source) return;
  const d = e.data;
  const height = xfFirstNonZero(d.height, d.frameHeight, d.clientHeight);
  const width = xfFirstNonZero(d.width, d.frameWidth, d.clientWidth) || 600;
  if (!(height > 30)) return;
  const t = ensureSourceTransform(source);
  const h = xfFittedHeight(source, width, height);
  if (!Number.isFinite(h) || h === t.h) return;
  t.h = h;
  savePrefs();
  applyStageTransforms();
}

// The scene source at a point of the window, from the top layer down; null when none or
// the frame is too small to aim at.
function xfHitTest(clientX, clientY) {
  const frame = $("obs-viewport-frame");
  if (!frame) return null;
  const r = frame.getBoundingClientRect();
  if (r.width < 10 || r.height < 10) return null;
  const px = ((clientX - r.left) / r.width) * 100;
  const py = ((clientY - r.top) / r.height) * 100;
  for (let i = state.sceneSources.length - 1; i >= 0; i--) {
    const s = state.sceneSources[i];
    if (!s.visible || !xfIsVisual(s)) continue;
    const t = ensureSourceTransform(s);
    if (px >= t.x && px <= t.x + t.w && py >= t.y && py <= t.y + t.h) return s;
  }
  return null;
}

// A left press on a layer or the box: a handle resizes; elsewhere the layer under the
// pointer is selected and moved.
function onStageCanvasMouseDown(e) {
  if (e.button !== 0) return;
  const handle = e.target && e.target.closest ? e.target.closest("#obs-transform-box [data-dir]") : null;
  if (handle) return xfStartDrag(e, "resize", handle.dataset.dir);
  const hit = xfHitTest(e.clientX, e.clientY);
  if (hit && hit.id !== state.selectedSourceId) {
    selectSceneSource(hit.id);
    savePrefs();
    renderSceneSources();
  }
  xfStartDrag(e, "move", "");
}

function xfStartDrag(e, mode, dir) {
  if (e.button !== 0) return;
  const target = xfActiveTarget();
  if (!target) return;
  if (target.locked) {
    showToast("Source is locked — unlock it in the Sources dock to move or resize");
    return;
  }
  const frame = $("obs-viewport-frame");
  const size = frame ? { w: frame.clientWidth, h: frame.clientHeight } : xfFrameSize();
  if (size.w < 10 || size.h < 10) return;
  e.preventDefault();
  const t = ensureSourceTransform(target);
  state.stageDrag = {
    mode, dir: dir || "", sourceId: target.id,
    snapshot: cloneSceneSnapshot((mode === "resize" ? "Resize " : "Move ") + target.name),
    startX: e.clientX, startY: e.clientY, frameW: size.w, frameH: size.h,
    x0: t.x, y0: t.y, w0: t.w, h0: t.h,
  };
}

// The right or bottom edge dragged by `d` (percent): the size stays within 8 to 200 and
// snaps to the frame's far edge. `p` is the rectangle's left or top.
function xfDragFarEdge(p, size0, d) {
  const size = Math.min(XF_MAX_SIZE, Math.max(XF_MIN_SIZE, size0 + d));
  return Math.abs(p + size - 100) < XF_SNAP ? 100 - p : size;
}

// The left or top edge dragged by `d`: it stops 8 before the opposite edge (outwards it
// has no bound) and snaps to the frame's near edge. Answers [position, size].
function xfDragNearEdge(p0, size0, d) {
  const c = Math.min(size0 - XF_MIN_SIZE, d);
  const p = p0 + c;
  const size = size0 - c;
  return Math.abs(p) < XF_SNAP ? [0, size + p] : [p, size];
}

// The rectangle for a pointer `dx`, `dy` percent away from the gesture's start.
function xfDraggedRect(drag, dx, dy) {
  const { x0, y0, w0, h0 } = drag;
  if (drag.mode === "move") {
    let x = x0 + dx;
    let y = y0 + dy;
    if (Math.abs(x) < XF_SNAP) x = 0;
    else if (Math.abs(x + w0 - 100) < XF_SNAP) x = 100 - w0;
    if (Math.abs(y) < XF_SNAP) y = 0;
    else if (Math.abs(y + h0 - 100) < XF_SNAP) y = 100 - h0;
    return { x: Math.min(95, Math.max(-80, x)), y: Math.min(95, Math.max(-80, y)), w: w0, h: h0 };
  }
  let x = x0, y = y0, w = w0, h = h0;
  const dir = drag.dir;
  if (dir.includes("r")) w = xfDragFarEdge(x, w0, dx);
  if (dir.includes("l")) [x, w] = xfDragNearEdge(x0, w0, dx);
  if (dir.includes("b")) h = xfDragFarEdge(y, h0, dy);
  if (dir.includes("t")) [y, h] = xfDragNearEdge(y0, h0, dy);
  return { x, y, w, h };
}

function xfOnPointerMove(e) {
  const drag = state.stageDrag;
  if (!drag) return;
  const source = findSceneSource(drag.sourceId);
  if (!source) return;
  const dx = ((e.clientX - drag.startX) / drag.frameW) * 100;
  const dy = ((e.clientY - drag.startY) / drag.frameH) * 100;
  source.transform = xfDraggedRect(drag, dx, dy);
  applyStageTransforms();
}

// Any release ends the gesture: a real change becomes one undo step; the scene is saved
// in every case.
function xfOnPointerUp() {
  const drag = state.stageDrag;
  if (!drag) return;
  state.stageDrag = null;
  const source = findSceneSource(drag.sourceId);
  if (source) {
    const t = ensureSourceTransform(source);
    const start = { x: drag.x0, y: drag.y0, w: drag.w0, h: drag.h0 };
    if (["x", "y", "w", "h"].some((k) => Math.abs(t[k] - start[k]) > 0.05)) pushSceneSnapshot(drag.snapshot);
  }
  savePrefs();
}

function resetSelectedSourceTransform() {
  const target = xfActiveTarget();
  if (!target) return;
  if (target.locked) {
    showToast("Unlock source to reset transform");
    return;
  }
  pushSceneUndo("Fit " + target.name);
  target.transform = defaultTransformForSource(target.type, target.config);
  savePrefs();
  applyStageTransforms();
  showToast("Reset " + target.name + " fit to canvas");
}

function wireStageTransform() {
  const box = $("obs-transform-box");
  if (box) {
    box.addEventListener("mousedown", onStageCanvasMouseDown);
    box.addEventListener("dblclick", (e) => {
      e.preventDefault();
      resetSelectedSourceTransform();
    });
    box.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const target = xfActiveTarget();
      if (target) openSourceContextMenu(e.clientX, e.clientY, target.id);
    });
  }
  window.addEventListener("pointermove", xfOnPointerMove);
  window.addEventListener("pointerup", xfOnPointerUp);
  window.addEventListener("mouseup", xfOnPointerUp);
  window.addEventListener("message", xfOnFrameMessage);
  window.addEventListener("resize", applyStageTransforms);
}
