// The editor's compositor and preview: the catalogues of transitions, animations, effects
// and looks; the colour filter and the curves; the frame state of a project at a source
// time (pure, for a frame of any size: the stage here, the export's canvas); drawing that
// state onto the stage (video styles, overlays, text layers); the audio graph; playback
// and the transport bar; the stage's still (the last picture, shown while the video has
// none). Offsets, text sizes and shifts use one unit, the frame's width ÷ 640, so the stage
// and any exported frame size agree.
// For the export: edCompDrawingCanvas, a canvas that is in the document (where every engine
// applies a drawing filter), and edCompCanvasFilterWorks, whether this engine applies it.
// Needs: state.edProject / edClip / edDuration / edSelectedTextId / editorView /
// activeTab, the stage markup (ed-canvas, ed-stage-still, ed-video, ed-fx-overlay, ed-trans-overlay,
// ed-text-stage, the transport's ed-play-btn, ed-step-back, ed-step-fwd, ed-mute-btn),
// updateEditorPlayheadUI, renderEditorTimeline, startEditorCanvasTextDrag (workspace),
// switchEditorInspectorTab, syncEditorTextInspector (drawer), hexToRgba,
// TEXT_FONT_OPTIONS, and the export's render flag (state.edRenderActive /
// _edIsRenderingExport). Its own state: state.edComp. Plain page-global functions; the
// page's single thread.
// Prefix: edComp.
// Provides: ED_TRANSITIONS, ED_ANIMATIONS, ED_EFFECTS, ED_FILTERS, computeEditorFilterString,
// evaluateTransitionOrAnimEffect, computeFrameCompositorState, computeTextLayerLook,
// computeTextLayerBox, renderEditorFrameAt, renderEditorStageTextLayers, ensureEditorAudioGraph,
// toggleEditorPlayback, _edAudioCtx, _edGainNode, _edAudioDestNode, wireEditorTransport.

const ED_TRANSITIONS = [
  { id: "none", name: "None", icon: "⊘" },
  { id: "dissolve", name: "Cross Dissolve", icon: "◐" },
  { id: "fade_black", name: "Fade Black", icon: "■" },
  { id: "flash_white", name: "Flash White", icon: "✦" },
  { id: "zoom_in", name: "Zoom In", icon: "⊕" },
  { id: "zoom_out", name: "Zoom Out", icon: "⊖" },
  { id: "slide_left", name: "Slide Left", icon: "⇤" },
  { id: "slide_right", name: "Slide Right", icon: "⇥" },
  { id: "blur_cut", name: "Blur Dissolve", icon: "◌" },
  { id: "glitch_cut", name: "Glitch Cut", icon: "⚡" },
];

// By category ("in", "out", "combo"), each a list in the drawer's order.
const ED_ANIMATIONS = {
  in: [
    { id: "none", name: "None", icon: "⊘" },
    { id: "fade", name: "Fade In", icon: "◐" },
    { id: "flash", name: "Flash In", icon: "✦" },
    { id: "zoom", name: "Zoom In", icon: "⊕" },
    { id: "slide_left", name: "Slide Left", icon: "←" },
    { id: "slide_right", name: "Slide Right", icon: "→" },
    { id: "slide_up", name: "Slide Up", icon: "↑" },
    { id: "blur", name: "Blur In", icon: "◌" },
    { id: "spin", name: "Spin In", icon: "↻" },
  ],
  out: [
    { id: "none", name: "None", icon: "⊘" },
    { id: "fade", name: "Fade Out", icon: "◑" },
    { id: "flash", name: "Flash Out", icon: "✦" },
    { id: "zoom", name: "Zoom Out", icon: "⊖" },
    { id: "slide_left", name: "Slide Left", icon: "←" },
    { id: "slide_right", name: "Slide Right", icon: "→" },
    { id: "slide_down", name: "Slide Down", icon: "↓" },
    { id: "blur", name: "Blur Out", icon: "◌" },
  ],
  combo: [
    { id: "none", name: "None", icon: "⊘" },
    { id: "pulse", name: "Beat Pulse", icon: "◈" },
    { id: "shake", name: "Micro Shake", icon: "〰" },
    { id: "ken_burns", name: "Slow Zoom", icon: "⤢" },
    { id: "rock", name: "Pendulum Rock", icon: "↺" },
  ],
};

const ED_EFFECTS = [
  { id: "none", name: "None", icon: "⊘" },
  { id: "vignette", name: "Vignette", icon: "◎" },
  { id: "grain", name: "Film Grain", icon: "▒" },
  { id: "chromatic", name: "Chromatic", icon: "◈" },
  { id: "scanlines", name: "CRT Scanlines", icon: "≡" },
  { id: "shake", name: "Camera Shake", icon: "〰" },
  { id: "letterbox", name: "Letterbox 2.35", icon: "▭" },
  { id: "bloom", name: "Soft Bloom", icon: "✧" },
];

const ED_FILTERS = [
  { id: "none", name: "None", filter: "" },
  { id: "cinematic", name: "Cinematic", filter: "contrast(1.16) saturate(0.88) sepia(0.14)" },
  { id: "noir", name: "Noir B&W", filter: "grayscale(1) contrast(1.28) brightness(0.96)" },
  { id: "cold_steel", name: "Cold Steel", filter: "saturate(0.75) hue-rotate(14deg) contrast(1.1)" },
  { id: "warm_gold", name: "Warm Sunset", filter: "sepia(0.28) saturate(1.25) brightness(1.04)" },
  { id: "vivid", name: "Vivid Game", filter: "saturate(1.42) contrast(1.12)" },
  { id: "matte", name: "Matte Dark", filter: "contrast(0.88) brightness(0.95) saturate(0.82)" },
  { id: "cyber", name: "High Contrast", filter: "contrast(1.35) saturate(1.22)" },
];

// The reference frame width: offsets, text sizes and shifts are given for it.
const ED_COMP_REF_WIDTH = 640;
// A text layer's lines are this many times its font size apart, and its box (padding
// included) at most this share of the frame's width.
const ED_COMP_TEXT_LINE_HEIGHT = 1.15;
const ED_COMP_TEXT_MAX_WIDTH = 0.9;

state.edComp = {
  monitorMuted: false, // the transport's Mute: the speakers only, never the recorded sound
  monitorGain: null, // the graph's speaker branch
  textEls: new Map(), // layer id → its element on the stage
  canvasFilter: null, // null until probed, then whether a drawing filter takes effect
  stageObserved: null, // the stage element whose size stageSize follows
  stageSize: null,
  measureCtx: null, // a 2D context that measures the stage's text
};

let _edAudioCtx = null;
let _edCompAudioSrcNode = null;
let _edGainNode = null;
let _edAudioDestNode = null;
let _edCompRafId = 0;

// An effect's intensity as a fraction; an absent one counts as 60 %.
const edCompIntensity = (effect) => toNumber(effect && effect.intensity, 60) / 100;

// The colour filter of a project's grade, look and bloom, as CSS filter text.
function computeEditorFilterString(proj) {
  const adjust = (proj && proj.adjust) || {};
  const a = (key) => toNumber(adjust[key]);
  const bright = Math.max(0.2, 1 + a("bright") / 100 + a("highlights") / 280 - a("shadows") / 360);
  const contrast = Math.max(0.2, 1 + a("contrast") / 100 + a("shadows") / 260);
  const sat = Math.max(0, 1 + a("sat") / 100);
  const sepia = a("temp") > 0 ? Math.min(0.65, a("temp") / 95) : 0;
  const hue = (a("temp") < 0 ? 0.55 * a("temp") : 0) + 1.1 * a("tint");
  const blur = Math.max(0, a("blur"));
  const parts = [];
  if (Math.abs(bright - 1) > 0.005) parts.push("brightness(" + bright.toFixed(3) + ")");
  if (Math.abs(contrast - 1) > 0.005) parts.push("contrast(" + contrast.toFixed(3) + ")");
  if (Math.abs(sat - 1) > 0.005) parts.push("saturate(" + sat.toFixed(3) + ")");
  if (sepia > 0.005) parts.push("sepia(" + sepia.toFixed(3) + ")");
  if (Math.abs(hue) > 0.5) parts.push("hue-rotate(" + hue.toFixed(1) + "deg)");
  if (blur > 0.05) parts.push("blur(" + blur.toFixed(1) + "px)");
  const look = proj && proj.filter;
  const entry = look && look.type !== "none" && toNumber(look.strength) > 0 && ED_FILTERS.find((f) => f.id === look.type);
  if (entry && entry.filter) parts.push(entry.filter);
  const effect = proj && proj.effect;
  if (effect && effect.type === "bloom" && edCompIntensity(effect) > 0) {
    const k = edCompIntensity(effect) * 0.25;
    parts.push("brightness(" + (1 + k).toFixed(2) + ") contrast(" + (1 + k / 2).toFixed(2) + ")");
  }
  return parts.join(" ");
}

// One curve of a transition or animation at `progress` (0 at the boundary, 1 settled).
function evaluateTransitionOrAnimEffect(kind, progress, isOut) {
  const p = clamp(toNumber(progress), 0, 1);
  const q = 1 - p;
  const r = { opacity: 1, scaleMul: 1, txPct: 0, tyPct: 0, rotDeg: 0, extraBlur: 0, flashOverlay: null };
  switch (kind) {
    case "fade":
    case "dissolve":
      r.opacity = p;
      break;
    case "fade_black":
      r.flashOverlay = { color: "#000000", alpha: q };
      break;
    case "flash":
    case "flash_white":
      r.flashOverlay = { color: "#ffffff", alpha: 0.92 * q };
      break;
    case "zoom":
    case "zoom_in":
      r.scaleMul = isOut ? 1 + 0.45 * q : 0.65 + 0.35 * p;
      r.opacity = Math.min(1, 1.4 * p);
      break;
    case "zoom_out":
      r.scaleMul = 1.45 - 0.45 * p;
      r.opacity = Math.min(1, 1.4 * p);
      break;
    case "slide_left":
      r.txPct = isOut ? -45 * q : 45 * q;
      r.opacity = Math.min(1, 1.5 * p);
      break;
    case "slide_right":
      r.txPct = isOut ? 45 * q : -45 * q;
      r.opacity = Math.min(1, 1.5 * p);
      break;
    case "slide_up":
    case "slide_down":
      r.tyPct = 40 * q;
      r.opacity = Math.min(1, 1.5 * p);
      break;
    case "blur":
    case "blur_cut":
      r.extraBlur = 14 * q;
      r.opacity = Math.min(1, 1.3 * p);
      break;
    case "spin":
      r.rotDeg = -28 * q;
      r.scaleMul = 0.78 + 0.22 * p;
      r.opacity = Math.min(1, 1.5 * p);
      break;
    case "glitch_cut":
      r.txPct = Math.sin(48 * q) * q * 6;
      r.extraBlur = 4 * q;
      break;
    default:
      break;
  }
  return r;
}

// The state of the project's frame at source time t. With `frame` ({width, height} in
// pixels) it also gives the unit (width ÷ 640) and the video's offset from the frame's
// centre in pixels (`offsetX`, `offsetY`): the project's x and y in units plus the
// curves' percentages of the frame.
function computeFrameCompositorState(proj, t, frame) {
  proj = proj || {};
  t = toNumber(t);
  const trimIn = toNumber(proj.trimIn);
  const trimOut = Math.max(trimIn + 0.1, toNumber(proj.trimOut) || toNumber(proj.duration) || 1);
  const e = Math.max(0, t - trimIn);
  const r = Math.max(0, trimOut - t);
  const len = Math.max(0.1, trimOut - trimIn);
  const tf = proj.transform || {};
  const s = {
    opacity: toNumber(tf.opacity, 100) / 100, scaleMul: 1, txPct: 0, tyPct: 0, rotDelta: 0, extraBlur: 0,
    overlay: null, audioGain: 0,
  };
  const merge = (c) => {
    s.opacity *= c.opacity;
    s.scaleMul *= c.scaleMul;
    s.txPct += c.txPct;
    s.tyPct += c.tyPct;
    s.rotDelta += c.rotDeg;
    s.extraBlur += c.extraBlur;
    if (c.flashOverlay && c.flashOverlay.alpha > (s.overlay ? s.overlay.alpha : 0)) s.overlay = c.flashOverlay;
  };
  const ends = (rec) => {
    if (!rec) return;
    const span = Math.max(0.15, toNumber(rec.duration) || 0.6);
    if (rec.inType && rec.inType !== "none" && e < span) merge(evaluateTransitionOrAnimEffect(rec.inType, e / span, false));
    if (rec.outType && rec.outType !== "none" && r < span) merge(evaluateTransitionOrAnimEffect(rec.outType, r / span, true));
  };
  ends(proj.transition);
  const cuts = proj.cutTransitions && typeof proj.cutTransitions === "object" ? proj.cutTransitions : {};
  for (const name of Object.keys(cuts)) {
    const cut = cuts[name];
    if (!cut || !cut.type || cut.type === "none") continue;
    const c = Number(name);
    if (!Number.isFinite(c)) continue;
    const half = Math.max(0.1, (toNumber(cut.duration) || 0.5) / 2);
    const d = Math.abs(t - c);
    if (d < half) merge(evaluateTransitionOrAnimEffect(cut.type, d / half, t < c));
  }
  const anim = proj.animation || {};
  ends(anim);
  switch (anim.comboType) {
    case "pulse": s.scaleMul *= 1 + 0.035 * Math.sin(6.5 * e); break;
    case "shake": s.txPct += 0.9 * Math.sin(37 * e); s.tyPct += 0.9 * Math.cos(43 * e); break;
    case "ken_burns": s.scaleMul *= 1 + (0.14 * e) / len; break;
    case "rock": s.rotDelta += 2.6 * Math.sin(3.2 * e); break;
    default: break;
  }
  const effect = proj.effect || {};
  if (effect.type === "shake" && edCompIntensity(effect) > 0) {
    const a = edCompIntensity(effect) * 1.8;
    s.txPct += a * Math.sin(41 * t);
    s.tyPct += a * Math.cos(33 * t);
  }
  const audio = proj.audio || {};
  if (!audio.muted) {
    let gain = clamp(toNumber(audio.volume, 100) / 100, 0, 2);
    const fadeIn = toNumber(audio.fadeIn);
    const fadeOut = toNumber(audio.fadeOut);
    if (gain > 0 && fadeIn > 0 && e < fadeIn) gain *= e / fadeIn;
    if (gain > 0 && fadeOut > 0 && r < fadeOut) gain *= r / fadeOut;
    s.audioGain = gain;
  }
  if (frame && Number(frame.width) > 0) {
    const width = Number(frame.width);
    const height = Number(frame.height) || 0;
    s.unit = width / ED_COMP_REF_WIDTH;
    s.offsetX = toNumber(tf.x) * s.unit + (s.txPct / 100) * width;
    s.offsetY = toNumber(tf.y) * s.unit + (s.tyPct / 100) * height;
  }
  return s;
}

// A text layer's animated look at source time t, for the stage and the rendered file alike:
// its opacity (0 to 1), its scale about its centre, its downward shift in units (the
// frame's width ÷ 640) and the text it shows (a typewriter's first characters; upper case
// is left to the drawing). With e and r the time since its start and until its end, the
// fade, pop and slide take A = 0.25 of its length, kept within 0.15 to 0.45 s.
function computeTextLayerLook(layer, t) {
  t = toNumber(t);
  const start = toNumber(layer && layer.start);
  const end = toNumber(layer && layer.end);
  const e = Math.max(0, t - start);
  const r = Math.max(0, end - t);
  const span = Math.min(0.45, Math.max(0.15, 0.25 * (end - start)));
  const text = String(!layer || layer.text == null ? "" : layer.text);
  const look = { opacity: 1, scale: 1, shift: 0, text };
  switch (layer && layer.anim) {
    case "fade":
      look.opacity = Math.min(1, e / span, r / span);
      break;
    case "pop": {
      const p = Math.min(1, e / span);
      look.scale = 0.65 + 0.35 * p;
      look.opacity = Math.min(1, 1.4 * p, r / span);
      break;
    }
    case "slideUp": {
      const p = Math.min(1, e / span);
      look.shift = (1 - p) * 24;
      look.opacity = Math.min(1, 1.4 * p, r / span);
      break;
    }
    case "typewriter": {
      const p = Math.min(1, e / Math.max(0.35, Math.min(1.5, 0.55 * (end - start))));
      const chars = Array.from(text);
      look.text = chars.slice(0, Math.max(1, Math.round(chars.length * p))).join("");
      break;
    }
    default:
      break;
  }
  look.opacity = clamp(look.opacity, 0, 1);
  return look;
}

// The end of the used range: the trim end, else the video's duration.
function edCompTrimEnd(proj, video) {
  const out = toNumber(proj && proj.trimOut);
  if (out > 0) return out;
  const d = video && video.duration;
  return Number.isFinite(d) && d > 0 ? d : toNumber(state.edDuration);
}

function edCompRendering() {
  return !!state.edRenderActive || (typeof _edIsRenderingExport !== "undefined" && !!_edIsRenderingExport);
}

// The effect overlay's background layers and shadow for a project.
function edCompEffectLayers(proj) {
  const effect = proj.effect || {};
  const f = edCompIntensity(effect);
  const type = effect.type || "none";
  const v = Math.max(toNumber(proj.adjust && proj.adjust.vignette) / 100, type === "vignette" ? f : 0);
  const layers = [];
  if (v > 0.01)
    layers.push("radial-gradient(circle, transparent " + Math.round(62 - 26 * v) + "%, rgba(0,0,0," + (0.88 * v).toFixed(2) + ") 100%)");
  if (type === "letterbox" && f > 0) {
    const b = Math.round(6 + 8 * f);
    layers.push("linear-gradient(to bottom, #000 " + b + "%, transparent " + b + "%, transparent " + (100 - b) + "%, #000 " + (100 - b) + "%)");
  }
  if (type === "scanlines" && f > 0) {
    const a = (0.38 * f).toFixed(2);
    layers.push("repeating-linear-gradient(to bottom, transparent 0px, transparent 2px, rgba(0,0,0," + a + ") 2px, rgba(0,0,0," + a + ") 4px)");
  }
  if (type === "grain" && f > 0)
    layers.push("repeating-radial-gradient(circle at 20% 30%, rgba(255,255,255," + (0.08 * f).toFixed(2) + ") 0, transparent 2px)");
  let shadow = "none";
  if (type === "chromatic" && f > 0) {
    const c = (0.28 * f).toFixed(2);
    shadow = "inset " + (3 * f).toFixed(1) + "px 0 0 rgba(255,40,80," + c + "), inset " + (-3 * f).toFixed(1) + "px 0 0 rgba(40,210,255," + c + ")";
  }
  return { background: layers.length ? layers.join(", ") : "none", shadow };
}

// The stage's size in pixels, kept by a resize observer so that a frame never forces a
// layout; read directly until the observer has reported (the reference width while the
// stage is not laid out).
function edCompStageSize() {
  const stage = $("ed-canvas");
  if (!stage) return { width: ED_COMP_REF_WIDTH, height: 0 };
  const comp = state.edComp;
  if (comp.stageObserved !== stage && typeof ResizeObserver === "function") {
    comp.stageObserved = stage;
    comp.stageSize = null;
    new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].contentRect;
      const changed = !comp.stageSize || comp.stageSize.width !== box.width || comp.stageSize.height !== box.height;
      comp.stageSize = { width: box.width, height: box.height };
      const video = $("ed-video");
      if (changed && state.edProject && video && video.paused) renderEditorFrameAt(video.currentTime);
    }).observe(stage);
  }
  const size = comp.stageSize && comp.stageObserved === stage ? comp.stageSize : { width: stage.clientWidth, height: stage.clientHeight };
  return { width: size.width || ED_COMP_REF_WIDTH, height: size.height };
}

// Applies the open project's frame state at t to the stage.
function renderEditorFrameAt(t) {
  const proj = state.edProject;
  const video = $("ed-video");
  if (!proj) {
    edCompDropTextEls(new Set());
    return;
  }
  t = toNumber(t);
  const st = computeFrameCompositorState(proj, t, edCompStageSize());
  const tf = proj.transform || {};
  if (video) {
    const sx = (toNumber(tf.scale, 100) / 100) * st.scaleMul * (tf.flipH ? -1 : 1);
    const sy = (toNumber(tf.scale, 100) / 100) * st.scaleMul * (tf.flipV ? -1 : 1);
    const deg = toNumber(tf.rotate) + st.rotDelta;
    const transform = "translate(" + (toNumber(tf.x) * st.unit).toFixed(2) + "px, " + (toNumber(tf.y) * st.unit).toFixed(2) +
      "px) translate(" + st.txPct.toFixed(2) + "%, " + st.tyPct.toFixed(2) + "%) scale(" + sx.toFixed(3) + ", " + sy.toFixed(3) +
      ") rotate(" + deg.toFixed(2) + "deg)";
    const opacity = clamp(st.opacity, 0, 1);
    const blend = tf.blend || "normal";
    let filter = computeEditorFilterString(proj);
    if (st.extraBlur > 0.1) filter = (filter ? filter + " " : "") + "blur(" + st.extraBlur.toFixed(1) + "px)";
    video.style.transformOrigin = "50% 50%";
    video.style.transform = transform;
    video.style.opacity = String(opacity);
    video.style.mixBlendMode = blend;
    video.style.filter = filter || "none";
    const still = $("ed-stage-still");
    if (still) {
      still.style.transform = transform;
      still.style.filter = filter || "none";
      // Behind a video one sees through, the still would show at all times: it is left out there.
      still.style.visibility = opacity > 0.999 && blend === "normal" ? "visible" : "hidden";
    }
    if (_edGainNode) {
      _edGainNode.gain.value = st.audioGain;
      video.volume = 1;
    } else {
      video.volume = clamp(st.audioGain, 0, 1);
    }
  }
  const fx = $("ed-fx-overlay");
  if (fx) {
    const layers = edCompEffectLayers(proj);
    fx.style.background = layers.background;
    fx.style.boxShadow = layers.shadow;
  }
  const trans = $("ed-trans-overlay");
  if (trans) {
    if (st.overlay && st.overlay.alpha > 0.01) {
      trans.style.background = st.overlay.color;
      trans.style.opacity = String(clamp(st.overlay.alpha, 0, 1));
    } else {
      trans.style.opacity = "0";
    }
  }
  renderEditorStageTextLayers(proj, t);
}

function edCompDropTextEls(keep) {
  for (const [id, el] of state.edComp.textEls) {
    if (keep.has(id)) continue;
    el.remove();
    state.edComp.textEls.delete(id);
  }
}

// A new text element on the stage: a left press selects its layer and starts a stage drag.
function edCompMakeTextEl(layerId) {
  const el = makeEl("div", "ed-stage-text");
  el.dataset.layerId = layerId;
  el.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    ev.stopPropagation();
    const proj = state.edProject;
    const layer = proj && (proj.textLayers || []).find((l) => l.id === layerId);
    if (!layer) return;
    state.edSelectedTextId = layerId;
    switchEditorInspectorTab("text");
    syncEditorTextInspector();
    renderEditorTimeline();
    const stage = $("ed-canvas") || $("ed-text-stage");
    startEditorCanvasTextDrag({
      id: layerId, startX: ev.clientX, startY: ev.clientY, origX: toNumber(layer.x, 50), origY: toNumber(layer.y, 50),
      stageW: stage ? stage.clientWidth : 0, stageH: stage ? stage.clientHeight : 0, undoTaken: false,
    });
  });
  return el;
}

// Draws the project's text layers that are active at t, reusing each layer's element.
function renderEditorStageTextLayers(proj, t) {
  const host = $("ed-text-stage");
  if (!host) return;
  t = toNumber(t);
  const layers = ((proj && proj.textLayers) || []).filter((l) => l && toNumber(l.start) <= t && t <= toNumber(l.end));
  edCompDropTextEls(new Set(layers.map((l) => l.id)));
  const width = edCompStageSize().width;
  const els = layers.map((layer) => {
    let el = state.edComp.textEls.get(layer.id);
    if (!el) {
      el = edCompMakeTextEl(layer.id);
      state.edComp.textEls.set(layer.id, el);
    }
    return el;
  });
  // In list order, later layers on top; the elements move only when that order changed.
  const inOrder = els.every((el, i) => el.parentNode === host && (i === 0 || el.previousElementSibling === els[i - 1]));
  if (!inOrder) for (const el of els) host.appendChild(el);
  layers.forEach((layer, i) => edCompStyleTextEl(els[i], layer, t, width));
}

// The stage's element of a text layer: the box computeTextLayerBox lays out, its lines as
// they are drawn into a rendered frame (no wrapping of its own), so its outline, the
// selection's handles and its hit area are the box the text takes.
function edCompStyleTextEl(el, layer, t, width) {
  const box = computeTextLayerBox(layer, t, width, edCompMeasureContext());
  const st = el.style;
  st.outline = layer.id === state.edSelectedTextId ? "1px dashed rgba(255,255,255,0.85)" : "none";
  st.left = toNumber(layer.x, 50) + "%";
  st.top = toNumber(layer.y, 50) + "%";
  st.fontFamily = box.family;
  st.fontSize = box.size.toFixed(2) + "px";
  st.fontWeight = box.weight;
  st.fontStyle = box.italic ? "italic" : "normal";
  st.lineHeight = box.lineHeight.toFixed(2) + "px";
  st.color = box.color;
  st.textShadow = box.shadow
    ? "0 " + box.shadow.offsetY.toFixed(2) + "px " + box.shadow.blur.toFixed(2) + "px " + box.shadow.color : "none";
  st.borderRadius = box.radius.toFixed(2) + "px";
  st.background = box.background || "transparent";
  st.padding = box.padY.toFixed(2) + "px " + box.padX.toFixed(2) + "px";
  st.backdropFilter = box.background ? "blur(8px)" : "none";
  st.webkitBackdropFilter = st.backdropFilter;
  const text = box.lines.join("\n");
  if (el.textContent !== text) el.textContent = text;
  st.opacity = String(box.opacity);
  st.transform = "translate(-50%, -50%) translateY(" + box.shift.toFixed(2) + "px) scale(" + box.scale.toFixed(3) + ")";
}

// A 2D context kept for measuring the stage's text.
function edCompMeasureContext() {
  if (!state.edComp.measureCtx) state.edComp.measureCtx = document.createElement("canvas").getContext("2d");
  return state.edComp.measureCtx;
}

// The text's user-perceived characters (an emoji with its modifiers stays whole).
function edCompGraphemes(text) {
  if (typeof Intl !== "undefined" && typeof Intl.Segmenter === "function")
    return Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (g) => g.segment);
  return Array.from(text);
}

// One paragraph broken into lines no wider than `max` as `ctx` measures them: at spaces
// (which end the line they break), and within a word only where the word alone is wider.
function edCompWrapParagraph(ctx, text, max) {
  const lines = [];
  let line = "";
  const fits = (s) => ctx.measureText(s.trimEnd()).width <= max;
  for (const word of text.split(/(?<= )/)) {
    if (fits(line + word)) {
      line += word;
      continue;
    }
    if (line) lines.push(line.trimEnd());
    line = "";
    for (const ch of fits(word) ? [word] : edCompGraphemes(word)) {
      if (line && !fits(line + ch)) {
        lines.push(line.trimEnd());
        line = "";
      }
      line += ch;
    }
  }
  lines.push(line.trimEnd());
  return lines;
}

// The box of a text layer at source time t in a frame `width` pixels wide, for the stage and
// the rendered file alike, in the frame's pixels: the font (the layer's family, else the
// first of the text fonts), the text as shown (animated, upper case applied) broken into
// lines within 90 % of the frame, the line height, the padding, the backdrop and its
// corners, the shadow, and the look's opacity, scale and downward shift. `ctx` measures
// (its font is set to the layer's).
function computeTextLayerBox(layer, t, width, ctx) {
  const unit = toNumber(width) / ED_COMP_REF_WIDTH;
  const look = computeTextLayerLook(layer, t);
  const size = toNumber(layer.fontSize, 28) * unit;
  const box = {
    family: layer.fontFamily || TEXT_FONT_OPTIONS[0].family, size, weight: layer.bold === false ? "400" : "700",
    italic: !!layer.italic, lineHeight: ED_COMP_TEXT_LINE_HEIGHT * size, color: layer.color || "#ffffff",
    background: toNumber(layer.bgOpacity) > 0 ? hexToRgba(layer.bgColor || "#09090b", layer.bgOpacity) : null,
    shadow: layer.shadow === false ? null : { color: "rgba(0,0,0,0.85)", offsetY: 2 * unit, blur: 8 * unit },
    opacity: look.opacity, scale: look.scale, shift: look.shift * unit,
  };
  box.padX = (box.background ? 12 : 4) * unit;
  box.padY = (box.background ? 5 : 2) * unit;
  box.font = (box.italic ? "italic " : "") + box.weight + " " + size.toFixed(2) + "px " + box.family;
  ctx.font = box.font;
  const text = layer.uppercase ? look.text.toUpperCase() : look.text;
  const max = Math.max(size, ED_COMP_TEXT_MAX_WIDTH * width - 2 * box.padX);
  box.lines = text.split(/\r?\n/).flatMap((p) => edCompWrapParagraph(ctx, p, max));
  box.textWidth = Math.max(0, ...box.lines.map((l) => ctx.measureText(l).width));
  box.width = box.textWidth + 2 * box.padX;
  box.height = box.lines.length * box.lineHeight + 2 * box.padY;
  box.radius = Math.min(Math.max(0, toNumber(layer.bgRadius, 6)) * unit, box.width / 2, box.height / 2);
  return box;
}

// Makes the audio graph once (source → gain → speakers and the recording stream), or
// resumes it. The speakers hang off a gain of their own so the monitor mute leaves the
// recorded sound alone. False without audio contexts or on any failure.
function ensureEditorAudioGraph() {
  if (_edAudioCtx && _edCompAudioSrcNode) {
    if (_edAudioCtx.state === "suspended") {
      try { _edAudioCtx.resume().catch(() => {}); } catch (e) { /* ignored */ }
    }
    return true;
  }
  const video = $("ed-video");
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!video || !Ctx) return false;
  try {
    const ctx = _edAudioCtx || new Ctx();
    _edAudioCtx = ctx;
    const gain = ctx.createGain();
    const monitor = ctx.createGain();
    const dest = typeof ctx.createMediaStreamDestination === "function" ? ctx.createMediaStreamDestination() : null;
    const src = ctx.createMediaElementSource(video);
    src.connect(gain);
    gain.connect(monitor);
    monitor.connect(ctx.destination);
    if (dest) gain.connect(dest);
    _edCompAudioSrcNode = src;
    _edGainNode = gain;
    _edAudioDestNode = dest;
    state.edComp.monitorGain = monitor;
    // From here the video is heard through the graph only: the monitor mute moves there.
    monitor.gain.value = state.edComp.monitorMuted ? 0 : 1;
    video.muted = false;
    video.volume = 1;
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    return true;
  } catch (e) {
    return false;
  }
}

// Applies the transport's monitor mute to the speakers (the graph's speaker branch, or
// the video itself without a graph).
function edCompApplyMonitorMute() {
  const muted = state.edComp.monitorMuted;
  if (state.edComp.monitorGain) state.edComp.monitorGain.gain.value = muted ? 0 : 1;
  else {
    const video = $("ed-video");
    if (video) video.muted = muted;
  }
  const btn = $("ed-mute-btn");
  if (btn) {
    btn.classList.toggle("active", muted);
    btn.textContent = muted ? "Muted" : "Mute";
  }
}

// The stage's still: a canvas behind the stage video, laid out as the video is (the same box,
// the source's shape, the same transform and filter), holding the last picture the video
// showed. WebKitGTK's video drops its picture when a seek flushes its pipeline, and shows
// nothing there (the stage's black) until the new picture reaches the window: over a second
// on a busy machine, and now and then not before something else changes. The still shows
// through meanwhile. It is drawn over, never cleared, but for a new source: a video with no
// picture to give draws nothing, and the last one stays.
// At most this many pixels on its longer side.
const ED_COMP_STILL_MAX = 1280;

function edCompDrawStill(video) {
  const still = $("ed-stage-still");
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!still || !(w > 0 && h > 0) || video.readyState < 2 || edCompRendering()) return;
  const k = Math.min(1, ED_COMP_STILL_MAX / Math.max(w, h));
  const sw = Math.max(1, Math.round(w * k));
  const sh = Math.max(1, Math.round(h * k));
  if (still.width !== sw || still.height !== sh) {
    still.width = sw;
    still.height = sh;
  }
  try {
    still.getContext("2d").drawImage(video, 0, 0, sw, sh);
  } catch (e) { /* no picture to take: the last one stays */ }
}

function edCompClearStill() {
  const still = $("ed-stage-still");
  if (still) {
    still.width = 0;
    still.height = 0;
  }
}

function edCompDraw(t) {
  renderEditorFrameAt(t);
  updateEditorPlayheadUI(t);
}

// The frame loop while the stage video plays: skips removed segments, stops a little
// before the trim end and returns to the trim start, and draws each display frame.
// Leaving the workspace or the tab ends it and pauses the video (not during a render).
function edCompStartRafLoop() {
  if (_edCompRafId) return;
  const step = () => {
    _edCompRafId = 0;
    const video = $("ed-video");
    if (!video || video.paused) return;
    if (state.activeTab !== "editor" || state.editorView !== "workspace") {
      if (!edCompRendering()) video.pause();
      return;
    }
    const proj = state.edProject;
    if (proj) {
      let t = video.currentTime;
      const end = edCompTrimEnd(proj, video);
      const skip = (proj.deletedRanges || []).find((d) => d && toNumber(d.start) <= t && t < toNumber(d.end) - 0.04);
      if (skip) {
        t = Math.min(end, toNumber(skip.end));
        video.currentTime = t;
      }
      if (t >= end - 0.03 && !edCompRendering()) {
        video.pause();
        t = toNumber(proj.trimIn);
        video.currentTime = t;
        const btn = $("ed-play-btn");
        if (btn) btn.textContent = "▶";
      }
      edCompDraw(t);
    }
    if (!video.paused) _edCompRafId = requestAnimationFrame(step);
  };
  _edCompRafId = requestAnimationFrame(step);
}

// Play or pause the stage video (the play button and Space).
function toggleEditorPlayback() {
  const video = $("ed-video");
  const proj = state.edProject;
  if (!video || !state.edClip || !proj) return;
  ensureEditorAudioGraph();
  if (video.paused) {
    const tIn = toNumber(proj.trimIn);
    if (video.currentTime < tIn || video.currentTime >= edCompTrimEnd(proj, video) - 0.06) video.currentTime = tIn;
    try {
      const played = video.play();
      if (played && played.catch) played.catch(() => {});
    } catch (e) { /* a refused play is ignored */ }
  } else {
    video.pause();
  }
}

function edCompStep(delta) {
  const video = $("ed-video");
  const proj = state.edProject;
  if (!video || !state.edClip || !proj) return;
  const t = delta < 0
    ? Math.max(toNumber(proj.trimIn), video.currentTime + delta)
    : Math.min(edCompTrimEnd(proj, video), video.currentTime + delta);
  video.currentTime = t;
  edCompDraw(t);
}

// A canvas placed in the document, off-screen but rendered: WebKitGTK applies a drawing
// filter only there (not to a detached canvas, one under display:none or an
// OffscreenCanvas). The caller removes it when done.
function edCompDrawingCanvas(width, height) {
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(width));
  canvas.height = Math.max(1, Math.round(height));
  canvas.setAttribute("aria-hidden", "true");
  canvas.className = "ed-comp-drawing-canvas";
  document.body.appendChild(canvas);
  return canvas;
}

// Whether this engine applies a 2D context's filter, found by drawing: a white pixel
// drawn through invert(1) reads back black only where the filter takes effect.
function edCompCanvasFilterWorks() {
  if (state.edComp.canvasFilter !== null) return state.edComp.canvasFilter;
  let works = false;
  const canvas = edCompDrawingCanvas(4, 4);
  try {
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.fillStyle = "#ffffff";
    ctx.filter = "invert(1)";
    ctx.fillRect(0, 0, 4, 4);
    const px = ctx.getImageData(1, 1, 1, 1).data;
    works = px[0] < 64 && px[1] < 64 && px[2] < 64;
  } catch (e) {
    works = false;
  }
  canvas.remove();
  state.edComp.canvasFilter = works;
  return works;
}

// Marks the workspace while its stage video plays: the panes beside the stage then leave
// out the blur of what lies behind them (editor_compositor.css), which a compositor without
// a GPU paints again for every video frame.
function edCompMarkPlaying(playing) {
  const workspace = $("ed-workspace");
  if (workspace) workspace.classList.toggle("ed-stage-playing", playing);
}

// The transport and the stage video's events. Delegated to the document (media events
// caught on the way down), so the workspace's markup may come and go.
function wireEditorTransport() {
  document.addEventListener("click", (ev) => {
    const btn = ev.target && ev.target.closest ? ev.target.closest("#ed-play-btn, #ed-step-back, #ed-step-fwd, #ed-mute-btn") : null;
    if (!btn) return;
    if (btn.id === "ed-play-btn") toggleEditorPlayback();
    else if (btn.id === "ed-step-back") edCompStep(-1);
    else if (btn.id === "ed-step-fwd") edCompStep(1);
    else {
      state.edComp.monitorMuted = !state.edComp.monitorMuted;
      edCompApplyMonitorMute();
      const video = $("ed-video");
      renderEditorFrameAt(video ? video.currentTime : 0);
    }
  });
  const onStage = (handler) => (ev) => {
    if (ev.target && ev.target.id === "ed-video") handler(ev.target);
  };
  document.addEventListener("play", onStage(() => {
    const btn = $("ed-play-btn");
    if (btn) btn.textContent = "❚❚";
    edCompMarkPlaying(true);
    edCompStartRafLoop();
  }), true);
  document.addEventListener("pause", onStage(() => {
    const btn = $("ed-play-btn");
    if (btn) btn.textContent = "▶";
    edCompMarkPlaying(false);
  }), true);
  // A new source stops the video without a pause event, and its picture is no longer the stage's.
  document.addEventListener("emptied", onStage(() => {
    edCompMarkPlaying(false);
    edCompClearStill();
  }), true);
  // The still takes the picture the video shows whenever that changes while it stands: the one a
  // seek leaves (which the engine still gives while the seek runs), the one it lands on (once
  // shown, where the engine tells), and where it stopped or first had one.
  for (const type of ["loadeddata", "seeking", "pause"])
    document.addEventListener(type, onStage((video) => edCompDrawStill(video)), true);
  document.addEventListener("seeked", onStage((video) => {
    edCompDrawStill(video);
    if (typeof video.requestVideoFrameCallback === "function")
      video.requestVideoFrameCallback(() => edCompDrawStill(video));
  }), true);
  document.addEventListener("timeupdate", onStage((video) => {
    if (video.paused && state.edProject) edCompDraw(video.currentTime);
  }), true);
}
