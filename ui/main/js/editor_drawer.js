// The editor's studio drawer: the tool rail, the asset grids and the inspector controls.
// Needs: the editor fields of `state` (edProject, edDuration, edActiveAssetTab,
// edActiveTransSlot, edActiveAnimCat, edSelectedTextId, edSelectedCutTime);
// pushEditorUndo, scheduleSaveEditorProject, createBlankEditorProject, ED_TEXT_PRESETS
// (projects); renderEditorTimeline, addEditorTextLayer, deleteSelectedEditorItem
// (workspace); renderEditorFrameAt, ensureEditorAudioGraph and the catalogues
// ED_TRANSITIONS, ED_EFFECTS, ED_FILTERS, ED_ANIMATIONS (compositor);
// getAvailableTextFontOptions, hexToRgba, volPercentToDbLabel, sliderFill, fillSelect,
// openGlassColorPicker, showToast. Plain page-global functions; the page's single thread.
// Prefix: edDrawer.
// Provides: switchEditorStudioTool, switchEditorAssetTab, switchEditorInspectorTab,
// renderEditorAssetGrids, syncEditorInspectorFromProject, syncEditorTextInspector,
// updateSelectedTextLayer, wireEditorDrawer.

// The drawer heading and panel of each tool of the rail.
const ED_DRAWER_TOOL_META = {
  media: { panel: "ed-asset-media", title: "Media Bin", subtitle: "Clips & local video imports" },
  text: { panel: "ed-asset-text", title: "Text Presets", subtitle: "Drop title & caption layers onto timeline" },
  transitions: { panel: "ed-asset-transitions", title: "Transitions", subtitle: "Intro, outro & split-cut transitions" },
  effects: { panel: "ed-asset-effects", title: "Visual Effects", subtitle: "Atmospheric overlays & lens FX" },
  filters: { panel: "ed-asset-filters", title: "Color Looks", subtitle: "Curated film & gaming color grades" },
  basic: { panel: "itab-basic", title: "Frame & Blend", subtitle: "Scale, position, rotation & compositing" },
  audio: { panel: "itab-audio", title: "Sound & Fades", subtitle: "Gain boost, fade envelopes & mute" },
  speed: { panel: "itab-speed", title: "Timing & Speed", subtitle: "Playback rate & pitch preservation" },
  animation: { panel: "itab-animation", title: "Motion", subtitle: "In, out & continuous clip animations" },
  adjust: { panel: "itab-adjust", title: "Color Grade", subtitle: "Temperature, tone, vignette & optics" },
  text_layer: { panel: "itab-text", title: "Type Inspector", subtitle: "Style & animate the selected text layer" },
};

// How a slider's or field's value reads in its label.
const edDrawerForms = {
  pct: (v) => v + "%",
  secs: (v) => v.toFixed(1) + "s",
  bare: (v) => String(v),
  deg: (v) => v + "°",
};

// The continuous controls of the panels (no undo snapshot): the project record they set
// (`group`), the member (`key`), the value shown when the member is unset (`unset`), the
// label and its form, and what a change draws ("all" is every control, through
// syncEditorInspectorFromProject). Number fields (`field`) read 0 when empty.
const ED_DRAWER_CONTROLS = [
  { id: "ed-fx-intensity", group: "effect", key: "intensity", unset: 60, label: "ed-fx-int-val", form: "pct", draws: ["frame"] },
  { id: "ed-filter-strength", group: "filter", key: "strength", unset: 80, label: "ed-filter-str-val", form: "pct", draws: ["frame"] },
  { id: "ed-scale", group: "transform", key: "scale", unset: 100, label: "ed-scale-val", form: "pct", draws: ["frame"] },
  { id: "ed-pos-x", group: "transform", key: "x", unset: 0, field: true, draws: ["frame"] },
  { id: "ed-pos-y", group: "transform", key: "y", unset: 0, field: true, draws: ["frame"] },
  { id: "ed-rotate-range", group: "transform", key: "rotate", unset: 0, label: "ed-rot-val", form: "deg", draws: ["frame"] },
  { id: "ed-opacity", group: "transform", key: "opacity", unset: 100, label: "ed-opacity-val", form: "pct", draws: ["frame"] },
  { id: "ed-vol", group: "audio", key: "volume", unset: 100, label: "ed-vol-val", form: "db", draws: ["timeline", "frame"], audioGraph: true },
  { id: "ed-fadein", group: "audio", key: "fadeIn", unset: 0, label: "ed-fadein-val", form: "secs", draws: ["timeline", "frame"] },
  { id: "ed-fadeout", group: "audio", key: "fadeOut", unset: 0, label: "ed-fadeout-val", form: "secs", draws: ["timeline", "frame"] },
  { id: "ed-speed-range", group: "speed", key: "rate", unset: 1, draws: ["all", "timeline"] },
  { id: "ed-anim-dur", group: "animation", key: "duration", unset: 0.6, label: "ed-anim-dur-val", form: "secs", draws: ["frame"] },
  { id: "ed-temp", group: "adjust", key: "temp", unset: 0, label: "ed-temp-val", form: "bare", draws: ["frame"] },
  { id: "ed-tint", group: "adjust", key: "tint", unset: 0, label: "ed-tint-val", form: "bare", draws: ["frame"] },
  { id: "ed-sat", group: "adjust", key: "sat", unset: 0, label: "ed-sat-val", form: "bare", draws: ["frame"] },
  { id: "ed-bright", group: "adjust", key: "bright", unset: 0, label: "ed-bright-val", form: "bare", draws: ["frame"] },
  { id: "ed-contrast", group: "adjust", key: "contrast", unset: 0, label: "ed-contrast-val", form: "bare", draws: ["frame"] },
  { id: "ed-highlights", group: "adjust", key: "highlights", unset: 0, label: "ed-highlights-val", form: "bare", draws: ["frame"] },
  { id: "ed-shadows", group: "adjust", key: "shadows", unset: 0, label: "ed-shadows-val", form: "bare", draws: ["frame"] },
  { id: "ed-vignette", group: "adjust", key: "vignette", unset: 0, label: "ed-vignette-val", form: "bare", draws: ["frame"] },
  { id: "ed-blur", group: "adjust", key: "blur", unset: 0, label: "ed-blur-val", form: "bare", draws: ["frame"] },
];

// The speed buttons' rates; a button is marked within this distance of the rate.
const ED_DRAWER_RATE_MARK = 0.02;
// The animation field of each category.
const ED_DRAWER_ANIM_FIELDS = { in: "inType", out: "outType", combo: "comboType" };
// The text layer's toggle buttons: the field and whether an absent field counts as on.
const ED_DRAWER_TEXT_TOGGLES = [
  { id: "ed-txt-bold", key: "bold", absentOn: true },
  { id: "ed-txt-italic", key: "italic", absentOn: false },
  { id: "ed-txt-upper", key: "uppercase", absentOn: false },
  { id: "ed-txt-shadow", key: "shadow", absentOn: true },
];
const ED_DRAWER_TEXT_MIN_SPAN = 0.2; // In and Out of a text layer stay this far apart

function edDrawerRound2(v) {
  return Math.round(v * 100) / 100;
}

// The stage video's current time (0 without one).
function edDrawerNow() {
  const video = $("ed-video");
  return video && Number.isFinite(video.currentTime) ? video.currentTime : 0;
}

function edDrawerFrame() {
  renderEditorFrameAt(edDrawerNow());
}

// Marks the buttons of a group whose value `isOn` accepts.
function edDrawerMark(groupId, isOn) {
  const group = $(groupId);
  if (!group) return;
  group.querySelectorAll("button[data-value]").forEach((b) => {
    const on = !!isOn(b.dataset.value);
    b.classList.toggle("active", on);
    b.setAttribute("aria-pressed", String(on));
  });
}

function edDrawerToggle(button, on) {
  if (!button) return;
  button.classList.toggle("active", !!on);
  button.setAttribute("aria-pressed", String(!!on));
}

// Sets a slider (or number field) and its label.
function edDrawerShowValue(id, value, labelId, labelText) {
  const input = $(id);
  if (input) {
    input.value = String(value);
    if (input.type === "range") sliderFill(input);
  }
  if (labelId) setText(labelId, labelText);
}

function edDrawerControlLabel(control, value, project) {
  if (control.form === "db") return volPercentToDbLabel(value, !!(project && project.audio.muted));
  return control.form ? edDrawerForms[control.form](value) : "";
}

// The key of a cut in `cutTransitions`: the time as the page writes a number.
function edDrawerCutKey(time) {
  return String(Number(time));
}

function edDrawerSelectedCut() {
  const t = state.edSelectedCutTime;
  return t === null || t === undefined || !Number.isFinite(Number(t)) ? null : Number(t);
}

// ---- Rail and panels ----

function switchEditorStudioTool(toolId) {
  state.edActiveAssetTab = toolId;
  const meta = Object.hasOwn(ED_DRAWER_TOOL_META, toolId) ? ED_DRAWER_TOOL_META[toolId] : null;
  document.querySelectorAll("#ed-tool-rail .ed-tool-btn").forEach((b) => {
    const on = b.dataset.tool === toolId;
    b.classList.toggle("active", on);
    b.setAttribute("aria-pressed", String(on));
  });
  document.querySelectorAll("#ed-studio-drawer .ed-drawer-panel").forEach((p) => p.classList.toggle("active", p.dataset.tool === toolId));
  setText("ed-drawer-title", meta ? meta.title : "Studio");
  setText("ed-drawer-sub", meta ? meta.subtitle : "");
  if (toolId === "text_layer") syncEditorTextInspector();
}

function switchEditorAssetTab(tabId) {
  switchEditorStudioTool(tabId);
}

function switchEditorInspectorTab(tabId) {
  switchEditorStudioTool(tabId === "text" ? "text_layer" : tabId);
}

// ---- Asset grids ----

// One tile: an icon (or a given preview) above the name, marked when current.
function edDrawerTile(name, preview, current, onPick) {
  current = current === null ? null : !!current;
  const tile = makeEl("button", "ed-tile" + (current ? " active" : ""));
  tile.type = "button";
  if (current !== null) tile.setAttribute("aria-pressed", String(current));
  tile.append(preview, makeEl("span", "ed-tile-name", name));
  tile.addEventListener("click", onPick);
  return tile;
}

function edDrawerIconTile(entry, current, onPick) {
  return edDrawerTile(entry.name, makeEl("span", "ed-tile-ico", entry.icon), current, onPick);
}

// After a tile changed the project: the grids, the timeline and the frame, then the save.
function edDrawerAfterTile() {
  renderEditorAssetGrids();
  renderEditorTimeline();
  edDrawerFrame();
  scheduleSaveEditorProject();
}

function edDrawerTextPresetTile(preset) {
  const preview = makeEl("span", "ed-tile-preview ed-text-preview");
  const sample = makeEl("span", "ed-text-sample", String(preset.text || "").slice(0, 12));
  sample.style.fontWeight = preset.bold === false ? "400" : "700";
  sample.style.color = preset.color || "#ffffff";
  if (Number(preset.bgOpacity) > 0) {
    sample.style.background = hexToRgba(preset.bgColor, preset.bgOpacity);
    sample.style.padding = "2px 6px";
    sample.style.borderRadius = Math.min(toNumber(preset.bgRadius, 0), 10) + "px";
  }
  preview.append(sample);
  return edDrawerTile(preset.name, preview, null, () => addEditorTextLayer(preset));
}

// The transition the tiles mark: the selected cut's, else the chosen slot's.
function edDrawerCurrentTransition(project) {
  if (!project) return "none";
  const cut = edDrawerSelectedCut();
  if (cut !== null) {
    const ct = project.cutTransitions[edDrawerCutKey(cut)];
    return ct && ct.type ? ct.type : "none";
  }
  return state.edActiveTransSlot === "out" ? project.transition.outType : project.transition.inType;
}

// The transition duration in play: the selected cut's when it has a transition.
function edDrawerTransDuration(project) {
  const cut = edDrawerSelectedCut();
  const ct = cut !== null ? project.cutTransitions[edDrawerCutKey(cut)] : null;
  return toNumber(ct ? ct.duration : project.transition.duration, 0.6);
}

function edDrawerPickTransition(entry) {
  const project = state.edProject;
  if (!project) return;
  pushEditorUndo();
  const d = toNumber($("ed-trans-dur").value, 0.6);
  const cut = edDrawerSelectedCut();
  if (cut !== null) {
    const key = edDrawerCutKey(cut);
    if (entry.id === "none") delete project.cutTransitions[key];
    else project.cutTransitions[key] = { type: entry.id, duration: d };
  } else {
    if (state.edActiveTransSlot === "out") project.transition.outType = entry.id;
    else project.transition.inType = entry.id;
    project.transition.duration = d;
  }
  edDrawerAfterTile();
  showToast("Applied transition: " + entry.name);
}

function edDrawerPickField(group, key, id) {
  const project = state.edProject;
  if (!project) return;
  pushEditorUndo();
  project[group][key] = id;
  edDrawerAfterTile();
}

function edDrawerLookTile(entry, current) {
  const preview = makeEl("span", "ed-tile-preview ed-look-preview", "Aa");
  preview.style.background = "linear-gradient(135deg,#27272a,#52525b,#18181b)";
  preview.style.filter = entry.filter || "none";
  return edDrawerTile(entry.name, preview, current, () => edDrawerPickField("filter", "type", entry.id));
}

function renderEditorAssetGrids() {
  const project = state.edProject;
  const grid = (id, tiles) => { const g = $(id); if (g) g.replaceChildren(...tiles); };
  grid("ed-text-presets-grid", ED_TEXT_PRESETS.map(edDrawerTextPresetTile));
  const transition = edDrawerCurrentTransition(project);
  grid("ed-transitions-grid", ED_TRANSITIONS.map((e) =>
    edDrawerIconTile(e, e.id === transition, () => edDrawerPickTransition(e))));
  if (project) {
    const d = edDrawerTransDuration(project);
    edDrawerShowValue("ed-trans-dur", d, "ed-trans-dur-val", edDrawerForms.secs(d));
  }
  edDrawerMark("ed-trans-slot-seg", (v) => v === (state.edActiveTransSlot === "out" ? "out" : "in"));
  const effect = project ? project.effect.type : "none";
  grid("ed-effects-grid", ED_EFFECTS.map((e) =>
    edDrawerIconTile(e, e.id === effect, () => edDrawerPickField("effect", "type", e.id))));
  const look = project ? project.filter.type : "none";
  grid("ed-filters-grid", ED_FILTERS.map((e) => edDrawerLookTile(e, e.id === look)));
  edDrawerRenderAnimationGrid();
}

function edDrawerRenderAnimationGrid() {
  const cat = Object.hasOwn(ED_DRAWER_ANIM_FIELDS, state.edActiveAnimCat) ? state.edActiveAnimCat : "in";
  const field = ED_DRAWER_ANIM_FIELDS[cat];
  const project = state.edProject;
  const current = project ? project.animation[field] : "none";
  edDrawerMark("ed-anim-cat-seg", (v) => v === cat);
  const grid = $("ed-anim-grid");
  if (grid) {
    grid.replaceChildren(...(ED_ANIMATIONS[cat] || []).map((e) => edDrawerIconTile(e, e.id === current, () => {
      if (!state.edProject) return;
      pushEditorUndo();
      state.edProject.animation[field] = e.id;
      edDrawerRenderAnimationGrid();
      renderEditorTimeline();
      edDrawerFrame();
      scheduleSaveEditorProject();
    })));
  }
}

// ---- Filling the controls ----

function syncEditorInspectorFromProject() {
  const project = state.edProject;
  if (!project) return;
  const name = $("ed-project-name");
  if (name) name.value = project.name || "Untitled Project";
  const aspect = project.aspect || "16:9";
  document.querySelectorAll(".ed-aspect-toggle[data-aspect]").forEach((b) => edDrawerToggle(b, b.dataset.aspect === aspect));
  const stage = $("ed-canvas");
  if (stage) {
    stage.dataset.aspect = aspect;
    stage.style.aspectRatio = aspect.replace(":", " / ");
  }

  for (const c of ED_DRAWER_CONTROLS) {
    if (c.key === "rate") continue;
    const v = toNumber(project[c.group][c.key], c.unset);
    edDrawerShowValue(c.id, v, c.label, edDrawerControlLabel(c, v, project));
  }
  edDrawerToggle($("ed-flip-h"), project.transform.flipH);
  edDrawerToggle($("ed-flip-v"), project.transform.flipV);
  const blend = $("ed-blend-mode");
  if (blend) blend.value = project.transform.blend || "normal";
  const mute = $("ed-audio-mute-chk");
  if (mute) mute.checked = !!project.audio.muted;
  edDrawerSyncSpeed(project);
  const d = edDrawerTransDuration(project);
  edDrawerShowValue("ed-trans-dur", d, "ed-trans-dur-val", edDrawerForms.secs(d));

  renderEditorAssetGrids();
  syncEditorTextInspector();
}

function edDrawerSyncSpeed(project) {
  const r = toNumber(project.speed.rate, 0) || 1;
  edDrawerShowValue("ed-speed-range", r, "ed-speed-val", r.toFixed(2) + "x");
  edDrawerMark("ed-speed-seg", (v) => Math.abs(Number(v) - r) < ED_DRAWER_RATE_MARK);
  const end = toNumber(project.trimOut, 0) || toNumber(state.edDuration, 0);
  const length = Math.max(0, end - toNumber(project.trimIn, 0)) / Math.max(0.25, r);
  setText("ed-speed-dur-val", length.toFixed(1) + "s");
  const pitch = $("ed-pitch-chk");
  if (pitch) pitch.checked = project.speed.preservePitch !== false;
  edDrawerApplyRate(project);
}

// The stage video plays at the project's rate, keeping its pitch where the engine can.
function edDrawerApplyRate(project) {
  const video = $("ed-video");
  if (!video) return;
  video.playbackRate = toNumber(project.speed.rate, 0) || 1;
  const keep = project.speed.preservePitch !== false;
  if ("preservesPitch" in video) video.preservesPitch = keep;
  else if ("webkitPreservesPitch" in video) video.webkitPreservesPitch = keep;
}

// ---- Type inspector ----

function edDrawerSelectedLayer() {
  const project = state.edProject;
  const id = state.edSelectedTextId;
  if (!project || id === null || id === undefined) return null;
  return project.textLayers.find((l) => l && l.id === id) || null;
}

// A layer's colour on its button; a value that is no colour text (a project file may hold
// anything) shows as `unset`.
function edDrawerShowColour(buttonId, value, unset) {
  const button = $(buttonId);
  if (!button) return;
  const hex = typeof value === "string" && value ? value : unset;
  button.querySelector(".ed-color-dot").style.background = hex;
  button.querySelector(".ed-color-hex").textContent = hex.toUpperCase();
}

function edDrawerShowRange(layer) {
  $("ed-txt-start").value = toNumber(layer.start, 0).toFixed(1);
  $("ed-txt-end").value = toNumber(layer.end, 3).toFixed(1);
}

function syncEditorTextInspector() {
  const layer = edDrawerSelectedLayer();
  const empty = $("ed-insp-text-empty");
  const form = $("ed-insp-text-form");
  if (empty) empty.hidden = !!layer;
  if (form) form.hidden = !layer;
  if (!layer || !form) return;
  fillSelect($("ed-txt-font"), getAvailableTextFontOptions().map((o) => [o.family, o.label]), layer.fontFamily);
  const content = $("ed-txt-content");
  if (content.value !== String(layer.text ?? "")) content.value = String(layer.text ?? "");
  const size = toNumber(layer.fontSize, 28);
  edDrawerShowValue("ed-txt-size", size, "ed-txt-size-val", size + " px");
  for (const t of ED_DRAWER_TEXT_TOGGLES) edDrawerToggle($(t.id), t.absentOn ? layer[t.key] !== false : layer[t.key] === true);
  edDrawerShowColour("ed-txt-color-btn", layer.color, "#ffffff");
  edDrawerShowColour("ed-txt-bg-btn", layer.bgColor, "#09090b");
  const op = toNumber(layer.bgOpacity, 0);
  edDrawerShowValue("ed-txt-bg-op", op, "ed-txt-bg-op-val", op + "%");
  $("ed-txt-anim").value = layer.anim || "none";
  edDrawerShowRange(layer);
}

// Applies a change to the selected text layer: a record of fields, or a function given
// the layer. With `takeSnapshot` an undo snapshot is taken first.
function updateSelectedTextLayer(change, takeSnapshot) {
  const layer = edDrawerSelectedLayer();
  if (!layer) return;
  if (takeSnapshot) pushEditorUndo();
  if (typeof change === "function") change(layer);
  else Object.assign(layer, change);
  renderEditorTimeline();
  edDrawerFrame();
  scheduleSaveEditorProject();
}

// A layer left beyond a shorter clip is first brought inside it, so the bounds stay ordered.
function edDrawerSetTextStart() {
  const longest = Math.max(0.5, toNumber(state.edDuration, 0) || 10);
  updateSelectedTextLayer((layer) => {
    const end = Math.max(ED_DRAWER_TEXT_MIN_SPAN, Math.min(toNumber(layer.end, 3), longest));
    layer.end = edDrawerRound2(end);
    layer.start = edDrawerRound2(clamp(toNumber($("ed-txt-start").value, 0), 0, end - ED_DRAWER_TEXT_MIN_SPAN));
  }, true);
  const layer = edDrawerSelectedLayer();
  if (layer) edDrawerShowRange(layer);
}

function edDrawerSetTextEnd() {
  const longest = Math.max(0.5, toNumber(state.edDuration, 0) || 10);
  updateSelectedTextLayer((layer) => {
    const typed = toNumber($("ed-txt-end").value, 0) || longest;
    const start = Math.max(0, Math.min(toNumber(layer.start, 0), longest - ED_DRAWER_TEXT_MIN_SPAN));
    layer.start = edDrawerRound2(start);
    layer.end = edDrawerRound2(clamp(typed, start + ED_DRAWER_TEXT_MIN_SPAN, longest));
  }, true);
  const layer = edDrawerSelectedLayer();
  if (layer) edDrawerShowRange(layer);
}

function edDrawerPickColour(button, field, unset) {
  const layer = edDrawerSelectedLayer();
  if (!layer) return;
  openGlassColorPicker(button, layer[field] || unset, (hex) => {
    const current = edDrawerSelectedLayer();
    if (!current) return;
    edDrawerShowColour(button.id, hex, unset);
    const change = { [field]: hex };
    if (field === "bgColor" && !(toNumber(current.bgOpacity, 0) > 0)) {
      change.bgOpacity = 65;
      edDrawerShowValue("ed-txt-bg-op", 65, "ed-txt-bg-op-val", "65%");
    }
    updateSelectedTextLayer(change, false);
  });
}

// ---- Wiring ----

// A discrete action on the open project: snapshot, change, then the fill and the draws.
function edDrawerAction(change, draws) {
  const project = state.edProject;
  if (!project) return;
  pushEditorUndo();
  change(state.edProject);
  edDrawerDraw(["all"].concat(draws));
  scheduleSaveEditorProject();
}

// Draws what a change names: "all" the controls, the "timeline", the "frame".
function edDrawerDraw(draws) {
  if (draws.includes("all")) syncEditorInspectorFromProject();
  if (draws.includes("timeline")) renderEditorTimeline();
  if (draws.includes("frame")) edDrawerFrame();
}

function edDrawerBlank(group) {
  return createBlankEditorProject(null)[group];
}

function edDrawerWireControl(c) {
  const input = $(c.id);
  if (!input) return;
  input.addEventListener("input", () => {
    const project = state.edProject;
    if (!project) return;
    if (c.audioGraph) ensureEditorAudioGraph();
    const v = c.field ? toNumber(input.value, 0) : Number(input.value);
    project[c.group][c.key] = v;
    if (input.type === "range") sliderFill(input);
    if (c.label) setText(c.label, edDrawerControlLabel(c, v, project));
    edDrawerDraw(c.draws);
    scheduleSaveEditorProject();
  });
}

function wireEditorDrawer() {
  if (!$("ed-studio-drawer")) return;
  document.querySelectorAll("#ed-tool-rail .ed-tool-btn").forEach((b) =>
    b.addEventListener("click", () => switchEditorStudioTool(b.dataset.tool)));
  for (const c of ED_DRAWER_CONTROLS) edDrawerWireControl(c);

  $("ed-trans-slot-seg").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-value]");
    if (!b) return;
    state.edActiveTransSlot = b.dataset.value;
    state.edSelectedCutTime = null;
    renderEditorAssetGrids();
  });
  $("ed-trans-dur").addEventListener("input", (e) => {
    const project = state.edProject;
    if (!project) return;
    const d = Number(e.target.value);
    const cut = edDrawerSelectedCut();
    const ct = cut !== null ? project.cutTransitions[edDrawerCutKey(cut)] : null;
    if (ct) ct.duration = d;
    else project.transition.duration = d;
    sliderFill(e.target);
    setText("ed-trans-dur-val", edDrawerForms.secs(d));
    edDrawerFrame();
    scheduleSaveEditorProject();
  });

  $("ed-rot-90").addEventListener("click", () => edDrawerAction((p) => {
    let r = (toNumber(p.transform.rotate, 0) + 90) % 360;
    if (r > 180) r -= 360;
    p.transform.rotate = r;
  }, ["frame"]));
  $("ed-flip-h").addEventListener("click", () => edDrawerAction((p) => { p.transform.flipH = !p.transform.flipH; }, ["frame"]));
  $("ed-flip-v").addEventListener("click", () => edDrawerAction((p) => { p.transform.flipV = !p.transform.flipV; }, ["frame"]));
  $("ed-reset-transform").addEventListener("click", () => edDrawerAction((p) => { p.transform = edDrawerBlank("transform"); }, ["frame"]));
  $("ed-blend-mode").addEventListener("change", (e) => {
    if (!state.edProject) return;
    pushEditorUndo();
    state.edProject.transform.blend = e.target.value;
    edDrawerFrame();
    scheduleSaveEditorProject();
  });

  $("ed-reset-audio").addEventListener("click", () => edDrawerAction((p) => { p.audio = edDrawerBlank("audio"); }, ["timeline", "frame"]));
  $("ed-audio-mute-chk").addEventListener("change", (e) => {
    const project = state.edProject;
    if (!project) return;
    pushEditorUndo();
    state.edProject.audio.muted = e.target.checked;
    setText("ed-vol-val", volPercentToDbLabel(toNumber(state.edProject.audio.volume, 100), e.target.checked));
    renderEditorTimeline();
    edDrawerFrame();
    scheduleSaveEditorProject();
  });

  $("ed-speed-seg").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-value]");
    if (b) edDrawerAction((p) => { p.speed.rate = Number(b.dataset.value); }, ["timeline"]);
  });
  $("ed-reset-speed").addEventListener("click", () => edDrawerAction((p) => { p.speed = edDrawerBlank("speed"); }, ["timeline"]));
  $("ed-pitch-chk").addEventListener("change", (e) => {
    const project = state.edProject;
    if (!project) return;
    project.speed.preservePitch = e.target.checked;
    edDrawerApplyRate(project);
    scheduleSaveEditorProject();
  });

  $("ed-anim-cat-seg").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-value]");
    if (!b) return;
    state.edActiveAnimCat = b.dataset.value;
    edDrawerRenderAnimationGrid();
  });
  $("ed-reset-adjust").addEventListener("click", () => edDrawerAction((p) => {
    for (const key of Object.keys(p.adjust)) p.adjust[key] = 0;
  }, ["frame"]));

  edDrawerWireTextInspector();
}

function edDrawerWireTextInspector() {
  $("ed-insp-add-text-btn").addEventListener("click", () => addEditorTextLayer());
  $("ed-txt-content").addEventListener("input", (e) => updateSelectedTextLayer({ text: e.target.value }, false));
  $("ed-txt-font").addEventListener("change", (e) => updateSelectedTextLayer({ fontFamily: e.target.value }, true));
  $("ed-txt-size").addEventListener("input", (e) => {
    const size = Number(e.target.value);
    sliderFill(e.target);
    setText("ed-txt-size-val", size + " px");
    updateSelectedTextLayer({ fontSize: size }, false);
  });
  for (const t of ED_DRAWER_TEXT_TOGGLES) {
    const button = $(t.id);
    button.addEventListener("click", () => {
      if (!edDrawerSelectedLayer()) return;
      const on = !button.classList.contains("active");
      edDrawerToggle(button, on);
      updateSelectedTextLayer({ [t.key]: on }, true);
    });
  }
  $("ed-txt-delete").addEventListener("click", () => deleteSelectedEditorItem());
  for (const [id, field, unset] of [["ed-txt-color-btn", "color", "#ffffff"], ["ed-txt-bg-btn", "bgColor", "#09090b"]]) {
    $(id).addEventListener("click", (e) => {
      e.stopPropagation();
      edDrawerPickColour(e.currentTarget, field, unset);
    });
  }
  $("ed-txt-bg-op").addEventListener("input", (e) => {
    const op = Number(e.target.value);
    sliderFill(e.target);
    setText("ed-txt-bg-op-val", op + "%");
    updateSelectedTextLayer({ bgOpacity: op }, false);
  });
  $("ed-txt-anim").addEventListener("change", (e) => updateSelectedTextLayer({ anim: e.target.value }, true));
  $("ed-txt-start").addEventListener("change", edDrawerSetTextStart);
  $("ed-txt-end").addEventListener("change", edDrawerSetTextEnd);
}
