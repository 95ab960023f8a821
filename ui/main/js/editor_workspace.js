// The editor workspace: the stage's clip, the media bin, the timeline and its drags, split and delete.
// The compositor starts a drag of a text on the stage through startEditorCanvasTextDrag; only
// this file writes the drag records.
// Needs: the editor fields of `state` and createBlankEditorProject, openClipInEditorWorkspace,
// pushEditorUndo, scheduleSaveEditorProject, ED_TEXT_PRESETS (projects); renderEditorFrameAt,
// ED_TRANSITIONS, ED_EFFECTS, ED_FILTERS, ED_ANIMATIONS (compositor); syncEditorInspectorFromProject,
// syncEditorTextInspector, switchEditorInspectorTab, switchEditorAssetTab, renderEditorAssetGrids
// (drawer); getAvailableTextFontOptions, loadClips, showToast, fmtShortDur, fmtPrecise,
// convertFileSrc. Private state lives in `state.edWork`. Plain page-global functions; the page's
// single script thread.
// Prefix: edWork.
// Provides: attachClipToEditorVideo, clearEditorVideoStage, renderEditorBin, renderEditorTimeline,
// updateEditorPlayheadUI, addEditorTextLayer, splitEditorAtPlayhead, deleteSelectedEditorItem,
// startEditorCanvasTextDrag, wireEditorWorkspace.

let _edWorkDragMode = null; // "scrub", "in", "out" or null
let _edWorkTimelineTextDrag = null; // { id, mode, startX, origStart, origEnd, laneW, undoTaken }
let _edWorkCanvasTextDrag = null; // { id, startX, startY, origX, origY, stageW, stageH, undoTaken }

// Starts dragging a text layer on the stage: { id, startX, startY, origX, origY, stageW, stageH, undoTaken }.
function startEditorCanvasTextDrag(drag) {
  _edWorkCanvasTextDrag = drag;
}

state.edWork = {
  loadToken: 0, // the attach whose metadata step may still run
  stageSrc: "", // the address the stage video was given by the last attach ("" without one)
  barBases: null, // the audio bars' base heights, made once
  binCards: new Map(), // the media bin's card entries by file (library_thumbs.js), kept across redraws
  binThumbs: libThumbPool("ed-asset-media"), // the bin's thumbnails: videos only near the view, posters kept
};

// Sources that only this page's lifetime knew (imported files): never given to a media element.
const ED_WORK_LOCAL_PREFIX = "local://";
// A segment shorter than this is refused by the lossless export; deletion never leaves one.
const ED_WORK_MIN_SEGMENT = 0.2;

const edWorkRound2 = (v) => Math.round(v * 100) / 100;

function edWorkVideo() {
  return $("ed-video");
}

function edWorkNow() {
  const video = edWorkVideo();
  const t = video ? Number(video.currentTime) : 0;
  return Number.isFinite(t) ? t : 0;
}

// The timeline's span in seconds.
function edWorkSpan() {
  const project = state.edProject;
  const d = state.edDuration || (project && Number(project.duration)) || 1;
  return Math.max(0.1, d);
}

function edWorkTrim() {
  const project = state.edProject;
  const span = edWorkSpan();
  const tIn = project && Number(project.trimIn) ? Number(project.trimIn) : 0;
  const tOut = project && Number(project.trimOut) ? Number(project.trimOut) : span;
  return { tIn, tOut, span };
}

function edWorkBaseName(name) {
  return String(name || "").replace(/\.(mp4|webm)$/i, "");
}

function edWorkIsLocalPath(path) {
  return typeof path === "string" && path.startsWith(ED_WORK_LOCAL_PREFIX);
}

// The stage's "source not available" state: a project whose imported file this page no longer has.
function edWorkShowMissing(clip) {
  const box = $("ed-stage-missing");
  if (!box) return;
  box.hidden = !clip;
  setText("ed-stage-missing-name", clip ? String(clip.file_name || clip.file_path || "") : "");
}

function edWorkSeek(t) {
  const video = edWorkVideo();
  if (!video || !video.currentSrc) return;
  try { video.currentTime = Math.max(0, t); } catch (e) { /* no media yet */ }
}

// A duration the timeline can use: finite and positive, else 0.
function edWorkFinite(d) {
  return Number.isFinite(d) && d > 0 ? d : 0;
}

// The media element's finite duration. Chromium first reports a WebM written without a length
// as infinitely long; one seek to the end makes it read the real one.
function edWorkProbeDuration(video, stillCurrent) {
  const d = Number(video.duration);
  if (d !== Infinity) return Promise.resolve(edWorkFinite(d));
  return new Promise((resolve) => {
    let timer = 0;
    const finish = () => {
      video.removeEventListener("durationchange", onChange);
      video.removeEventListener("seeked", finish);
      video.removeEventListener("error", finish);
      clearTimeout(timer);
      resolve(stillCurrent() ? edWorkFinite(Number(video.duration)) : 0);
    };
    const onChange = () => {
      if (Number.isFinite(video.duration)) finish();
    };
    video.addEventListener("durationchange", onChange);
    video.addEventListener("seeked", finish);
    video.addEventListener("error", finish);
    timer = setTimeout(finish, 8000); // a seek that never answers must not hold the stage
    try { video.currentTime = Number.MAX_SAFE_INTEGER; } catch (e) { finish(); }
  });
}

// ---- putting a clip on the stage ----

function attachClipToEditorVideo(clip, preserveProjectBounds) {
  if (!clip) return;
  state.edClip = clip;
  if (!state.edProject) state.edProject = createBlankEditorProject(clip);
  const project = state.edProject;
  if (!preserveProjectBounds) {
    project.sourcePath = clip.file_path || null;
    project.sourceUrl = clip.objectUrl || null;
    project.sourceFileName = clip.file_name || "Clip.mp4";
    project.sourceWidth = clip.width || 1920;
    project.sourceHeight = clip.height || 1080;
    project.sourceFps = clip.fps || 60;
    if (!project.name || String(project.name).startsWith("Project ")) project.name = edWorkBaseName(clip.file_name || "Edit");
  }
  const empty = $("ed-stage-empty");
  if (empty) empty.hidden = true;
  setText("ed-clip-name", clip.file_name || "Imported Clip");
  setText("ed-player-meta", (clip.width || 1920) + "×" + (clip.height || 1080) + " • " + (clip.fps || 60) + " FPS");

  const video = edWorkVideo();
  const token = ++state.edWork.loadToken;
  const src = clip.objectUrl || (clip.file_path && !edWorkIsLocalPath(clip.file_path) ? convertFileSrc(clip.file_path) : "");
  state.edWork.stageSrc = src;
  edWorkShowMissing(src ? null : clip);
  if (video) {
    video.pause();
    if (src) {
      video.src = src;
    } else {
      // An imported file of an earlier page: there is nothing to load. The project keeps its edits.
      video.removeAttribute("src");
      video.load();
    }
    const rate = Number(project.speed && project.speed.rate) || 1;
    video.playbackRate = rate;
    if ("preservesPitch" in video) video.preservesPitch = !(project.speed && project.speed.preservePitch === false);
  }
  renderEditorBin();
  if (!src || !video) {
    state.edDuration = 0;
    edWorkClearStrip();
    renderEditorTimeline();
    renderEditorFrameAt(0);
    return;
  }
  const current = () => token === state.edWork.loadToken;
  video.addEventListener("loadedmetadata", async () => {
    if (!current()) return;
    const probed = await edWorkProbeDuration(video, current);
    if (!current()) return;
    const duration = probed || edWorkFinite(Number(clip.duration_secs)) || 1;
    state.edDuration = duration;
    project.duration = duration;
    const trimOut = Number(project.trimOut) || 0;
    if (!preserveProjectBounds || trimOut === 0 || trimOut > duration + 0.1) {
      const trimIn = Number(project.trimIn) || 0;
      project.trimIn = preserveProjectBounds ? Math.max(0, Math.min(trimIn, duration - 0.1)) : 0;
      project.trimOut = preserveProjectBounds && trimOut > 0 ? Math.min(trimOut, duration) : duration;
    }
    edWorkSeek(Number(project.trimIn) || 0);
    syncEditorInspectorFromProject();
    edWorkBuildRuler(src, duration);
    renderEditorTimeline();
    renderEditorFrameAt(Number(project.trimIn) || 0);
    scheduleSaveEditorProject();
  }, { once: true });
}

function clearEditorVideoStage() {
  const video = edWorkVideo();
  state.edWork.loadToken++;
  state.edWork.stageSrc = "";
  if (video) {
    video.pause();
    video.removeAttribute("src");
    video.load();
  }
  state.edDuration = 0;
  const empty = $("ed-stage-empty");
  if (empty) empty.hidden = false;
  edWorkShowMissing(null);
  setText("ed-clip-name", "No clip on timeline");
  setText("ed-player-meta", "Select media to start");
  edWorkClearStrip();
  renderEditorTimeline();
  renderEditorFrameAt(0);
}

function edWorkClearStrip() {
  const strip = $("ed-filmstrip");
  const ruler = $("ed-ruler");
  if (strip) strip.replaceChildren();
  if (ruler) ruler.replaceChildren();
}

function edWorkWorkspaceShown() {
  return state.activeTab === "editor" && state.editorView === "workspace";
}

function edWorkLoadClip(clip) {
  if (!clip) return;
  if (!state.edProject || !edWorkWorkspaceShown()) {
    openClipInEditorWorkspace(clip);
    return;
  }
  pushEditorUndo();
  const project = state.edProject;
  project.cuts = [];
  project.deletedRanges = [];
  project.cutTransitions = {};
  state.edSelectedCutTime = null;
  attachClipToEditorVideo(clip, false);
}

// ---- the media bin ----

function renderEditorBin() {
  const grid = $("ed-media-grid");
  if (!grid) return;
  const search = $("ed-media-search");
  const needle = search ? search.value.trim().toLowerCase() : "";
  const { binCards, binThumbs } = state.edWork;
  const listed = new Set();
  const shown = [];
  for (const clip of (state.edLocalMedia || []).concat(state.clips || [])) {
    const key = clip.objectUrl || libCardKey(clip);
    listed.add(key);
    const entry = libThumbCard(binCards, key, clip, edWorkBinCard);
    if (!needle || String(clip.file_name || "").toLowerCase().includes(needle)) shown.push(entry);
  }
  libThumbForgetUnlisted(binCards, listed);
  const activePath = state.edClip ? state.edClip.file_path : undefined;
  for (const entry of shown) {
    entry.el.classList.toggle("active", entry.clip.file_path === activePath);
    setText(entry.refs.dur, fmtShortDur(entry.clip.duration_secs));
  }
  libThumbGridPlace(grid, binThumbs, shown);
  if (!shown.length) grid.appendChild(makeEl("div", "ed-media-empty", "No clips found. Click ＋ Import or record a clip."));
}

// A bin card, made once per file: its poster comes from the shared thumbnails (no hover play).
// A file only this page's earlier life knew has no address: it stays without a picture.
function edWorkBinCard(key, clip) {
  const item = makeEl("button", "ed-media-item");
  item.type = "button";
  item.title = String(clip.file_name || "");
  const thumb = makeEl("div", "ed-media-thumb");
  const poster = makeEl("img", "thumb-poster");
  poster.alt = "";
  poster.hidden = true;
  const dur = makeEl("span", "ed-media-dur");
  thumb.append(poster, dur);
  item.append(thumb, makeEl("span", "ed-media-name", String(clip.file_name || "")));
  const entry = { key, clip, el: item, refs: { thumb, poster, dur }, thumb: null };
  item.addEventListener("click", () => edWorkLoadClip(entry.clip));
  const src = clip.objectUrl || (clip.file_path && !edWorkIsLocalPath(clip.file_path) ? convertFileSrc(clip.file_path) : "");
  if (src) {
    entry.src = src;
    libThumbAttach(entry, state.edWork.binThumbs, false);
  }
  return entry;
}

function edWorkImportFile(input) {
  const file = input.files && input.files[0];
  if (!file) return;
  const clip = {
    file_name: file.name,
    file_path: ED_WORK_LOCAL_PREFIX + file.name,
    objectUrl: URL.createObjectURL(file),
    file, // the file itself: the page may not fetch its own object addresses
    size_bytes: file.size,
    duration_secs: 0,
    width: 1920,
    height: 1080,
    fps: 60,
  };
  state.edLocalMedia = [clip].concat(state.edLocalMedia || []);
  edWorkLoadClip(clip);
  input.value = "";
  showToast("Imported " + file.name);
}

// ---- drawing the timeline ----

function edWorkPct(v) {
  return v + "%";
}

function edWorkCatalogName(list, id) {
  const found = Array.isArray(list) ? list.find((x) => x && x.id === id) : null;
  return (found && found.name) || id;
}

function renderEditorTimeline() {
  const project = state.edProject;
  const { tIn, tOut, span: D } = edWorkTrim();
  const inPct = tIn / D * 100;
  const outPct = tOut / D * 100;
  const style = (id, props) => {
    const node = $(id);
    if (node) Object.assign(node.style, props);
  };
  style("ed-shade-left", { left: "0%", width: edWorkPct(inPct) });
  style("ed-shade-right", { right: "0%", width: edWorkPct(Math.max(0, 100 - outPct)) });
  style("ed-trim-box", { left: edWorkPct(inPct), width: edWorkPct(Math.max(1, outPct - inPct)) });

  const rate = project && project.speed ? Number(project.speed.rate) || 1 : 1;
  const length = (Math.max(0, tOut - tIn) / Math.max(0.25, rate)).toFixed(1) + "s";
  setText("ed-trim-summary", fmtPrecise(tIn) + " → " + fmtPrecise(tOut) + " (" + length + ")");
  setText("ed-speed-dur-val", length);
  updateEditorPlayheadUI(edWorkNow());

  edWorkDrawTextLane(project, D);
  edWorkDrawFxLane(project, inPct, outPct);
  edWorkDrawSegments(project, tIn, tOut, D);
  edWorkDrawAudio(project, inPct, outPct, D);
}

function edWorkDrawTextLane(project, D) {
  const lane = $("ed-lane-text");
  if (!lane) return;
  lane.replaceChildren();
  const layers = project && Array.isArray(project.textLayers) ? project.textLayers : [];
  for (const layer of layers) {
    const left = Math.max(0, Number(layer.start) / D * 100);
    const width = Math.min(100 - left, Math.max(2, (Number(layer.end) - Number(layer.start)) / D * 100));
    const pill = makeEl("div", "ed-text-pill" + (layer.id === state.edSelectedTextId ? " selected" : ""));
    pill.dataset.id = layer.id;
    pill.style.left = edWorkPct(left);
    pill.style.width = edWorkPct(Math.max(0, width));
    pill.append(makeEl("span", "ed-pill-grip left"), makeEl("span", "ed-pill-label", String(layer.text || "Text")),
      makeEl("span", "ed-pill-grip right"));
    pill.addEventListener("mousedown", (e) => edWorkPillPress(e, layer.id));
    lane.appendChild(pill);
  }
}

function edWorkPillPress(e, id) {
  if (e.button !== 0) return;
  e.preventDefault();
  e.stopPropagation();
  const project = state.edProject;
  const layer = project && project.textLayers.find((l) => l.id === id);
  if (!layer) return;
  const grip = e.target.closest(".ed-pill-grip");
  const mode = grip ? (grip.classList.contains("left") ? "left" : "right") : "move";
  state.edSelectedTextId = id;
  switchEditorInspectorTab("text_layer");
  syncEditorTextInspector();
  renderEditorTimeline();
  const lane = $("ed-lane-text");
  _edWorkTimelineTextDrag = {
    id, mode, startX: e.clientX, origStart: Number(layer.start) || 0, origEnd: Number(layer.end) || 0,
    laneW: Math.max(1, lane ? lane.getBoundingClientRect().width : 1), undoTaken: false,
  };
}

// "Filter: …", "FX: …", "In: …", "Out: …" and "Animated", in one pill over the trim range.
function edWorkDrawFxLane(project, inPct, outPct) {
  const lane = $("ed-lane-fx");
  if (!lane) return;
  lane.replaceChildren();
  if (!project) return;
  const labels = [];
  const filterType = project.filter && project.filter.type;
  const effectType = project.effect && project.effect.type;
  const tr = project.transition || {};
  const an = project.animation || {};
  const names = edWorkCatalog;
  if (filterType && filterType !== "none") labels.push("Filter: " + edWorkCatalogName(names("ED_FILTERS"), filterType));
  if (effectType && effectType !== "none") labels.push("FX: " + edWorkCatalogName(names("ED_EFFECTS"), effectType));
  if (tr.inType && tr.inType !== "none") labels.push("In: " + edWorkCatalogName(names("ED_TRANSITIONS"), tr.inType));
  if (tr.outType && tr.outType !== "none") labels.push("Out: " + edWorkCatalogName(names("ED_TRANSITIONS"), tr.outType));
  if ([an.inType, an.outType, an.comboType].some((x) => x && x !== "none")) labels.push("Animated");
  if (!labels.length) return;
  const pill = makeEl("div", "ed-fx-pill", labels.join("  •  "));
  pill.style.left = edWorkPct(inPct);
  pill.style.width = edWorkPct(Math.min(100 - inPct, Math.max(8, outPct - inPct)));
  lane.appendChild(pill);
}

// The catalogues are constants of the compositor's file (not window properties).
function edWorkCatalog(key) {
  try {
    switch (key) {
      case "ED_FILTERS": return ED_FILTERS;
      case "ED_EFFECTS": return ED_EFFECTS;
      case "ED_TRANSITIONS": return ED_TRANSITIONS;
      default: return null;
    }
  } catch (e) {
    return null;
  }
}

function edWorkDrawSegments(project, tIn, tOut, D) {
  const layer = $("ed-segments-layer");
  if (!layer) return;
  layer.replaceChildren();
  if (!project) return;
  for (const range of Array.isArray(project.deletedRanges) ? project.deletedRanges : []) {
    const block = makeEl("div", "ed-seg-removed");
    const s = Number(range.start) || 0;
    const e = Number(range.end) || 0;
    block.style.left = edWorkPct(s / D * 100);
    block.style.width = edWorkPct(Math.max(0, e - s) / D * 100);
    layer.appendChild(block);
  }
  const transitions = project.cutTransitions || {};
  for (const cut of Array.isArray(project.cuts) ? project.cuts : []) {
    const c = Number(cut);
    if (!(c > tIn + 0.05 && c < tOut - 0.05)) continue;
    const divider = makeEl("div", "ed-cut-divider");
    divider.style.left = edWorkPct(c / D * 100);
    const trans = transitions[String(c)];
    const filled = !!(trans && trans.type && trans.type !== "none");
    const diamond = makeEl("button", "ed-cut-diamond" + (filled ? " filled" : "") + (state.edSelectedCutTime === c ? " selected" : ""));
    diamond.type = "button";
    diamond.title = filled ? "Cut Transition: " + trans.type + " (Click to change)" : "Click to add transition at this split";
    diamond.setAttribute("aria-label", diamond.title);
    diamond.dataset.cut = String(c);
    diamond.addEventListener("mousedown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      state.edSelectedCutTime = c;
      switchEditorAssetTab("transitions");
      renderEditorAssetGrids();
      showToast("Select a transition for cut at " + fmtPrecise(c));
    });
    divider.appendChild(diamond);
    layer.appendChild(divider);
  }
}

function edWorkDrawAudio(project, inPct, outPct, D) {
  const bars = $("ed-audio-bars");
  if (bars && !state.edWork.barBases) {
    state.edWork.barBases = [];
    for (let i = 0; i < 64; i++) {
      const base = 22 + Math.round(Math.abs(Math.sin(0.72 * i) * Math.cos(0.29 * i)) * 72);
      state.edWork.barBases.push(base);
      bars.appendChild(makeEl("span", "ed-audio-bar"));
    }
  }
  const audio = (project && project.audio) || {};
  const volume = audio.volume === undefined || audio.volume === null ? 100 : Number(audio.volume);
  const factor = audio.muted ? 0.06 : Math.min(1.4, volume / 100);
  if (bars) {
    Array.from(bars.children).forEach((bar, i) => {
      const base = state.edWork.barBases[i] || 0;
      bar.style.height = Math.max(6, Math.min(100, base * factor)) + "%";
    });
  }
  const fadeIn = $("ed-audio-fade-in");
  const fadeOut = $("ed-audio-fade-out");
  if (fadeIn) {
    fadeIn.style.left = edWorkPct(inPct);
    fadeIn.style.width = edWorkPct(Math.min(45, (Number(audio.fadeIn) || 0) / D * 100));
  }
  if (fadeOut) {
    fadeOut.style.right = edWorkPct(Math.max(0, 100 - outPct));
    fadeOut.style.width = edWorkPct(Math.min(45, (Number(audio.fadeOut) || 0) / D * 100));
  }
}

// ---- ruler, filmstrip and playhead ----

function edWorkBuildRuler(videoSrcUrl, duration) {
  const ruler = $("ed-ruler");
  const strip = $("ed-filmstrip");
  const d = edWorkFinite(Number(duration)) || 0;
  if (ruler) {
    ruler.replaceChildren();
    for (let i = 0; i <= 8; i++) {
      const tick = makeEl("span", "ed-ruler-tick", fmtShortDur(d * i / 8));
      tick.style.left = edWorkPct(i / 8 * 100);
      ruler.appendChild(tick);
    }
  }
  if (!strip) return;
  strip.replaceChildren();
  const canvases = [];
  for (let i = 0; i < 10; i++) {
    const canvas = document.createElement("canvas");
    canvas.width = 128;
    canvas.height = 72;
    canvas.className = "ed-strip-frame";
    strip.appendChild(canvas);
    canvases.push(canvas);
  }
  if (!videoSrcUrl || !(d > 0)) return;
  const probe = document.createElement("video");
  probe.muted = true;
  probe.preload = "auto";
  probe.playsInline = true;
  const release = () => {
    probe.removeAttribute("src");
    probe.load();
  };
  probe.addEventListener("error", release, { once: true });
  probe.addEventListener("loadeddata", async () => {
    for (let i = 0; i < 10; i++) {
      if (state.edWork.stageSrc !== videoSrcUrl) break;
      await new Promise((resolve) => {
        const timer = setTimeout(done, 250);
        function done() {
          clearTimeout(timer);
          probe.removeEventListener("seeked", done);
          resolve();
        }
        probe.addEventListener("seeked", done);
        try { probe.currentTime = Math.max(0, Math.min(d - 0.05, d * (i + 0.3) / 10)); } catch (e) { done(); }
      });
      if (state.edWork.stageSrc !== videoSrcUrl) break;
      try { canvases[i].getContext("2d").drawImage(probe, 0, 0, 128, 72); } catch (e) { /* no frame yet */ }
    }
    release();
  }, { once: true });
  probe.src = videoSrcUrl;
}

// The playhead and the timecode at time t. The playhead moves by a transform in the
// timeline's own width (cqw, editor_workspace.css), which the compositor applies without
// laying out or repainting the page: it moves on every display frame while the stage plays.
function updateEditorPlayheadUI(t) {
  const D = edWorkSpan();
  const time = Number(t) || 0;
  const head = $("ed-playhead");
  if (head) head.style.transform = "translateX(" + Math.min(100, Math.max(0, time / D * 100)) + "cqw)";
  setText("ed-timecode", fmtPrecise(time) + " / " + fmtPrecise(D));
}

function edWorkPosToTime(clientX) {
  const ref = $("ed-track") || $("ed-ruler");
  if (!ref) return 0;
  const rect = ref.getBoundingClientRect();
  const ratio = Math.min(1, Math.max(0, (clientX - rect.left) / Math.max(1, rect.width)));
  return ratio * edWorkSpan();
}

// ---- presses and drags ----

function edWorkScrubTo(t) {
  edWorkSeek(t);
  renderEditorFrameAt(t);
  updateEditorPlayheadUI(t);
}

function edWorkTrackPress(e) {
  if (e.button !== 0 || !state.edClip || !state.edProject) return;
  if (e.target.id === "trim-handle-in") {
    pushEditorUndo();
    _edWorkDragMode = "in";
  } else if (e.target.id === "trim-handle-out") {
    pushEditorUndo();
    _edWorkDragMode = "out";
  } else {
    _edWorkDragMode = "scrub";
    edWorkScrubTo(edWorkPosToTime(e.clientX));
  }
  e.preventDefault();
}

function edWorkRulerPress(e) {
  if (e.button !== 0 || !state.edClip) return;
  _edWorkDragMode = "scrub";
  edWorkScrubTo(edWorkPosToTime(e.clientX));
  e.preventDefault();
}

function edWorkLayer(id) {
  const project = state.edProject;
  return project && Array.isArray(project.textLayers) ? project.textLayers.find((l) => l.id === id) : null;
}

function edWorkPointerMove(e) {
  const project = state.edProject;
  if (_edWorkCanvasTextDrag && project) {
    const drag = _edWorkCanvasTextDrag;
    const layer = edWorkLayer(drag.id);
    if (!layer) return;
    if (!drag.undoTaken) {
      pushEditorUndo();
      drag.undoTaken = true;
    }
    layer.x = clamp(drag.origX + (e.clientX - drag.startX) / Math.max(1, drag.stageW) * 100, 5, 95);
    layer.y = clamp(drag.origY + (e.clientY - drag.startY) / Math.max(1, drag.stageH) * 100, 5, 95);
    renderEditorFrameAt(edWorkNow());
    return;
  }
  if (_edWorkTimelineTextDrag && project) {
    edWorkMovePill(_edWorkTimelineTextDrag, e.clientX);
    return;
  }
  if (_edWorkDragMode && state.edClip && project) {
    const t = edWorkPosToTime(e.clientX);
    if (_edWorkDragMode === "scrub") {
      edWorkScrubTo(t);
      return;
    }
    const { tIn, tOut } = edWorkTrim();
    if (_edWorkDragMode === "in") {
      project.trimIn = clamp(t, 0, Math.max(0, tOut - ED_WORK_MIN_SEGMENT));
      edWorkSeek(project.trimIn);
    } else if (_edWorkDragMode === "out") {
      const top = state.edDuration || edWorkSpan();
      project.trimOut = clamp(t, Math.min(tIn + ED_WORK_MIN_SEGMENT, top), top);
      edWorkSeek(project.trimOut);
    }
    renderEditorTimeline();
    renderEditorFrameAt(edWorkNow());
  }
}

// A text pill follows the pointer. The layer's times at the press are first brought inside the
// clip, so a layer left beyond a shorter clip still gets ordered bounds (start before end).
function edWorkMovePill(drag, clientX) {
  const layer = edWorkLayer(drag.id);
  if (!layer) return;
  if (!drag.undoTaken) {
    pushEditorUndo();
    drag.undoTaken = true;
  }
  const L = Math.max(0.5, state.edDuration || 10);
  const dt = (clientX - drag.startX) / drag.laneW * L;
  const s0 = clamp(drag.origStart, 0, L - 0.25);
  const e0 = clamp(drag.origEnd, s0 + 0.25, L);
  if (drag.mode === "move") {
    const len = e0 - s0;
    layer.start = edWorkRound2(clamp(s0 + dt, 0, L - len));
    layer.end = edWorkRound2(layer.start + len);
  } else if (drag.mode === "left") {
    layer.end = edWorkRound2(e0);
    layer.start = edWorkRound2(clamp(s0 + dt, 0, e0 - 0.25));
  } else {
    layer.start = edWorkRound2(s0);
    layer.end = edWorkRound2(clamp(e0 + dt, s0 + 0.25, L));
  }
  renderEditorTimeline();
  syncEditorTextInspector();
  renderEditorFrameAt(edWorkNow());
}

function edWorkPointerUp() {
  const changed = _edWorkCanvasTextDrag || _edWorkTimelineTextDrag || _edWorkDragMode === "in" || _edWorkDragMode === "out";
  _edWorkCanvasTextDrag = null;
  _edWorkTimelineTextDrag = null;
  _edWorkDragMode = null;
  if (changed) scheduleSaveEditorProject();
}

// ---- toolbar actions ----

function edWorkSetIn() {
  const project = state.edProject;
  if (!state.edClip || !project) return;
  pushEditorUndo();
  const { tOut } = edWorkTrim();
  project.trimIn = clamp(edWorkNow(), 0, Math.max(0, tOut - ED_WORK_MIN_SEGMENT));
  renderEditorTimeline();
  scheduleSaveEditorProject();
}

function edWorkSetOut() {
  const project = state.edProject;
  if (!state.edClip || !project) return;
  pushEditorUndo();
  const { tIn, span } = edWorkTrim();
  const top = state.edDuration || span;
  project.trimOut = clamp(edWorkNow(), Math.min(tIn + ED_WORK_MIN_SEGMENT, top), top);
  renderEditorTimeline();
  scheduleSaveEditorProject();
}

function edWorkResetTrim() {
  const project = state.edProject;
  if (!state.edClip || !project) return;
  pushEditorUndo();
  project.trimIn = 0;
  project.trimOut = state.edDuration;
  project.cuts = [];
  project.deletedRanges = [];
  project.cutTransitions = {};
  state.edSelectedCutTime = null;
  renderEditorTimeline();
  scheduleSaveEditorProject();
  showToast("Reset trim bounds & cuts");
}

function edWorkSetZoom(value) {
  const zoom = Math.min(4, Math.max(1, Number(value) || 1));
  state.edZoom = zoom;
  const inner = $("ed-tl-inner");
  if (inner) inner.style.width = zoom * 100 + "%";
}

function edWorkNewTextLayer(preset, start, end) {
  const p = preset || {};
  const fonts = getAvailableTextFontOptions();
  return {
    id: "txt_" + Date.now() + "_" + Math.random().toString(36).slice(2, 6),
    text: p.text || "New Text",
    start,
    end,
    x: 50,
    y: typeof p.y === "number" ? p.y : 50,
    fontFamily: fonts.length ? fonts[0].family : "",
    fontSize: p.fontSize || 28,
    color: p.color || "#ffffff",
    bold: p.bold !== false,
    italic: false,
    uppercase: !!p.uppercase,
    shadow: true,
    bgColor: p.bgColor || "#09090b",
    bgOpacity: typeof p.bgOpacity === "number" ? p.bgOpacity : 0,
    bgRadius: typeof p.bgRadius === "number" ? p.bgRadius : 6,
    anim: p.anim || "fade",
  };
}

function addEditorTextLayer(preset) {
  const project = state.edProject;
  if (!project) return;
  pushEditorUndo();
  const L = Math.max(2, state.edDuration || 10);
  const c = Math.max(Number(project.trimIn) || 0, edWorkNow());
  const start = clamp(edWorkRound2(c), 0, L - 0.5);
  const end = Math.min(L, edWorkRound2(start + Math.min(3.5, Math.max(1.2, 0.25 * L))));
  const layer = edWorkNewTextLayer(preset || ED_TEXT_PRESETS[0], start, end);
  if (!Array.isArray(project.textLayers)) project.textLayers = [];
  project.textLayers.push(layer);
  state.edSelectedTextId = layer.id;
  switchEditorInspectorTab("text_layer");
  syncEditorTextInspector();
  renderEditorTimeline();
  renderEditorFrameAt(edWorkNow());
  scheduleSaveEditorProject();
}

function splitEditorAtPlayhead() {
  const project = state.edProject;
  if (!project || !state.edClip) return;
  const t = edWorkRound2(edWorkNow());
  const { tIn, tOut } = edWorkTrim();
  if (t <= tIn + 0.2 || t >= tOut - 0.2) {
    showToast("Move playhead inside the clip to split");
    return;
  }
  const cuts = Array.isArray(project.cuts) ? project.cuts : [];
  if (cuts.some((c) => Math.abs(Number(c) - t) < 0.2)) {
    showToast("Already split at this timestamp");
    return;
  }
  pushEditorUndo();
  project.cuts = cuts.concat([t]).map(Number).sort((a, b) => a - b);
  state.edSelectedCutTime = t;
  renderEditorTimeline();
  scheduleSaveEditorProject();
  showToast("Split at " + fmtPrecise(t) + " — click the diamond to add a transition");
}

function deleteSelectedEditorItem() {
  const project = state.edProject;
  if (!project) return;
  if (state.edSelectedTextId) {
    pushEditorUndo();
    const id = state.edSelectedTextId;
    project.textLayers = (project.textLayers || []).filter((l) => l.id !== id);
    state.edSelectedTextId = null;
    syncEditorTextInspector();
    renderEditorTimeline();
    renderEditorFrameAt(edWorkNow());
    scheduleSaveEditorProject();
    showToast("Deleted text layer");
    return;
  }
  const { tIn, tOut } = edWorkTrim();
  const cuts = (Array.isArray(project.cuts) ? project.cuts : []).map(Number);
  // A cut closer than the shortest segment to a trim bound is no segment point: removing the
  // segment beside it would leave a sliver the lossless export cannot cut.
  const inner = cuts.filter((c) => c >= tIn + ED_WORK_MIN_SEGMENT && c <= tOut - ED_WORK_MIN_SEGMENT);
  if (!inner.length || !state.edClip) {
    showToast("Select a text layer or split segment to delete");
    return;
  }
  const points = [tIn].concat(inner, [tOut]).sort((a, b) => a - b);
  const now = edWorkNow();
  const i = points.findIndex((p, k) => k + 1 < points.length && p <= now && now <= points[k + 1]);
  if (i < 0) {
    showToast("Select a text layer or split segment to delete");
    return;
  }
  pushEditorUndo();
  const last = points.length - 2;
  const dropTransitions = (dropped) => {
    for (const c of dropped) delete project.cutTransitions[String(c)];
  };
  if (!project.cutTransitions || typeof project.cutTransitions !== "object") project.cutTransitions = {};
  if (i === 0) {
    const to = points[1];
    project.trimIn = to;
    dropTransitions(cuts.filter((c) => c <= to + 0.05));
    project.cuts = cuts.filter((c) => c > to + 0.05);
  } else if (i === last) {
    const to = points[i];
    project.trimOut = to;
    dropTransitions(cuts.filter((c) => c >= to - 0.05));
    project.cuts = cuts.filter((c) => c < to - 0.05);
  } else {
    if (!Array.isArray(project.deletedRanges)) project.deletedRanges = [];
    project.deletedRanges.push({ start: points[i], end: points[i + 1] });
  }
  renderEditorTimeline();
  scheduleSaveEditorProject();
  showToast("Removed split segment");
}

// ---- wiring ----

// Leaving the workspace or the editor tab pauses the stage video, unless an export is recording it.
function edWorkPauseWhenHidden() {
  const video = edWorkVideo();
  if (!video || video.paused || state.edRenderActive) return;
  const section = $("tab-editor");
  const workspace = $("ed-workspace");
  const shown = section && section.classList.contains("active") && workspace && !workspace.hidden &&
    workspace.style.display !== "none";
  if (!shown) video.pause();
}

function wireEditorWorkspace() {
  const on = (id, type, fn) => {
    const node = $(id);
    if (node) node.addEventListener(type, fn);
  };
  on("ed-project-name", "input", (e) => {
    if (!state.edProject) return;
    state.edProject.name = e.target.value.trim() || "Untitled Project";
    scheduleSaveEditorProject();
  });
  document.querySelectorAll(".ed-aspect-toggle").forEach((button) => button.addEventListener("click", () => {
    if (!state.edProject) return;
    pushEditorUndo();
    state.edProject.aspect = button.dataset.aspect;
    syncEditorInspectorFromProject();
    scheduleSaveEditorProject();
  }));
  on("ed-track", "mousedown", edWorkTrackPress);
  on("ed-ruler", "mousedown", edWorkRulerPress);
  window.addEventListener("mousemove", edWorkPointerMove);
  window.addEventListener("mouseup", edWorkPointerUp);
  on("tl-split-btn", "click", () => splitEditorAtPlayhead());
  on("tl-add-text-btn", "click", () => addEditorTextLayer());
  on("tl-set-in", "click", edWorkSetIn);
  on("tl-set-out", "click", edWorkSetOut);
  on("tl-del-btn", "click", () => deleteSelectedEditorItem());
  on("tl-reset-trim", "click", edWorkResetTrim);
  on("tl-zoom", "input", (e) => edWorkSetZoom(e.target.value));
  on("ed-media-search", "input", () => renderEditorBin());
  on("ed-refresh-media", "click", () => loadClips());
  on("ed-import-media-btn", "click", () => {
    const input = $("ed-import-file");
    if (input) input.click();
  });
  on("ed-import-file", "change", (e) => edWorkImportFile(e.target));
  const watch = new MutationObserver(edWorkPauseWhenHidden);
  for (const id of ["tab-editor", "ed-workspace"]) {
    const node = $(id);
    if (node) watch.observe(node, { attributes: true, attributeFilter: ["class", "hidden", "style"] });
  }
  renderEditorTimeline();
}
