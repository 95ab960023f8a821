// The editor's projects: the project record (EditorProject, EditorTextLayer, ED_TEXT_PRESETS,
// createBlankEditorProject, normalizeEditorProject), the listing (loadEditorProjects), the
// autosave (scheduleSaveEditorProject), the projects hub (renderEditorProjectsHub,
// summarizeProjectTags, edProjHubCard), the two views (showEditorHub,
// showEditorWorkspace), the three ways into the workspace (openClipInEditorWorkspace,
// openSavedProjectInWorkspace, startNewEditorProject), the undo stack (pushEditorUndo,
// edProjUndoAction) and the editor's keys (handleEditorWorkspaceKey, called by the page's one
// key handler in scene_dock.js). Makes the editor's fields of `state` at load.
// Needs: the shell (state, $, invoke, convertFileSrc, showToast, switchTab, setActivityContext,
// pushChained, fmt*), the library (state.clips, loadClips, requestDeleteClip), the workspace
// (attachClipToEditorVideo, clearEditorVideoStage, renderEditorTimeline, renderEditorBin,
// splitEditorAtPlayhead, deleteSelectedEditorItem), the compositor (renderEditorFrameAt,
// toggleEditorPlayback, ED_FILTERS, ED_EFFECTS) and the drawer (switchEditorAssetTab,
// renderEditorAssetGrids, syncEditorInspectorFromProject). The export sets
// state.edRenderActive while a render records the stage. Plain page-global functions; the
// page's single thread.
// Prefix: edProj.
// Provides: _edUndoStack, _edAutosaveTimer, ED_TEXT_PRESETS, createBlankEditorProject,
// normalizeEditorProject, loadEditorProjects, scheduleSaveEditorProject, pushEditorUndo,
// showEditorHub, showEditorWorkspace, openSavedProjectInWorkspace, openClipInEditorWorkspace,
// startNewEditorProject, summarizeProjectTags, renderEditorProjectsHub, handleEditorWorkspaceKey,
// wireEditorProjects.

Object.assign(state, {
  editorView: "hub",
  editorProjects: [],
  edProject: null,
  edClip: null,
  edDuration: 0,
  edZoom: 1,
  edSelectedTextId: null,
  edSelectedCutTime: null,
  edActiveAssetTab: "media",
  edActiveTransSlot: "in",
  edActiveAnimCat: "in",
  edLocalMedia: [],
  edRenderActive: false,
});

// Snapshot texts of the open project, oldest first; at most ED_PROJ_UNDO_DEPTH of them.
let _edUndoStack = [];
// The pending autosave's timer, or null.
let _edAutosaveTimer = null;

const ED_PROJ_UNDO_DEPTH = 35;
const ED_PROJ_AUTOSAVE_DELAY_MS = 450;

const ED_TEXT_PRESETS = [
  { id: "default", name: "Default Text", text: "Add Text", fontSize: 30, bold: true, uppercase: false,
    color: "#ffffff", bgColor: "#09090b", bgOpacity: 0, bgRadius: 6, y: 50, anim: "fade" },
  { id: "bold_title", name: "Bold Title", text: "CLUTCH MOMENT", fontSize: 44, bold: true, uppercase: true,
    color: "#ffffff", bgColor: "#09090b", bgOpacity: 0, bgRadius: 8, y: 45, anim: "pop" },
  { id: "lower_third", name: "Lower Third", text: "PLAYER • MATCH HIGHLIGHTS", fontSize: 22, bold: true, uppercase: true,
    color: "#f4f4f5", bgColor: "#09090b", bgOpacity: 78, bgRadius: 8, y: 84, anim: "slideUp" },
  { id: "subtitle", name: "Subtitle Bar", text: "Subtitle caption text here", fontSize: 20, bold: false, uppercase: false,
    color: "#ffffff", bgColor: "#000000", bgOpacity: 72, bgRadius: 6, y: 88, anim: "fade" },
  { id: "kill_tag", name: "Highlight Tag", text: "ACE • 1v5", fontSize: 24, bold: true, uppercase: true,
    color: "#09090b", bgColor: "#f4f4f5", bgOpacity: 94, bgRadius: 99, y: 16, anim: "pop" },
  { id: "typewriter", name: "Typewriter", text: "WATCH THIS...", fontSize: 26, bold: true, uppercase: true,
    color: "#f4f4f5", bgColor: "#09090b", bgOpacity: 45, bgRadius: 6, y: 76, anim: "typewriter" },
];

// The nested records of a project with their blank values; a stored record is merged over them.
const ED_PROJ_RECORDS = {
  transform: { scale: 100, x: 0, y: 0, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: "normal" },
  audio: { volume: 100, fadeIn: 0, fadeOut: 0, muted: false },
  speed: { rate: 1, preservePitch: true },
  animation: { inType: "none", outType: "none", comboType: "none", duration: 0.6 },
  transition: { inType: "none", outType: "none", duration: 0.6 },
  effect: { type: "none", intensity: 60 },
  filter: { type: "none", strength: 80 },
  adjust: { temp: 0, tint: 0, sat: 0, bright: 0, contrast: 0, highlights: 0, shadows: 0, vignette: 0, blur: 0 },
};

// The members of a project in their stored order.
const ED_PROJ_KEYS = ["id", "name", "createdAt", "updatedAt", "exportedPath", "sourcePath", "sourceUrl",
  "sourceFileName", "sourceWidth", "sourceHeight", "sourceFps", "duration", "aspect", "trimIn", "trimOut", "cuts",
  "deletedRanges", "cutTransitions", ...Object.keys(ED_PROJ_RECORDS), "textLayers"];

// Record helpers ---------------------------------------------------------------------------

const edProjIsRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const edProjSamePath = (a, b) => !!a && !!b && String(a).toLowerCase() === String(b).toLowerCase();
const edProjIsLocalPath = (path) => String(path || "").startsWith("local://");
const edProjTitleOf = (fileName) => String(fileName || "").replace(/\.(mp4|webm)$/i, "");

// "<prefix><now in ms>_<up to four base-36 characters>": project and text-layer ids.
function edProjMakeId(prefix) {
  return prefix + Date.now() + "_" + Math.random().toString(36).slice(2, 6);
}

function edProjPositive(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

function createBlankEditorProject(clip) {
  const now = Date.now();
  const name = clip
    ? edProjTitleOf(clip.file_name).replace(/^Edited_/, "")
    : "Project " + new Date(now).toLocaleDateString(undefined, { month: "short", day: "numeric" });
  const duration = clip ? edProjPositive(clip.duration_secs, 0) : 0;
  const project = {
    id: edProjMakeId("proj_"),
    name,
    createdAt: now,
    updatedAt: now,
    exportedPath: null,
    sourcePath: clip && clip.file_path ? clip.file_path : null,
    sourceUrl: clip && clip.objectUrl ? clip.objectUrl : null,
    sourceFileName: clip && clip.file_name ? clip.file_name : "",
    sourceWidth: clip ? edProjPositive(clip.width, 1920) : 1920,
    sourceHeight: clip ? edProjPositive(clip.height, 1080) : 1080,
    sourceFps: clip ? edProjPositive(clip.fps, 60) : 60,
    duration,
    aspect: "16:9",
    trimIn: 0,
    trimOut: duration,
    cuts: [],
    deletedRanges: [],
    cutTransitions: {},
  };
  for (const [key, blank] of Object.entries(ED_PROJ_RECORDS)) project[key] = { ...blank };
  project.textLayers = [];
  return project;
}

function normalizeEditorProject(raw) {
  if (!edProjIsRecord(raw)) return createBlankEditorProject(null);
  const project = Object.assign(createBlankEditorProject(null), raw);
  for (const key of ["cuts", "deletedRanges", "textLayers"])
    if (!Array.isArray(project[key])) project[key] = [];
  if (!edProjIsRecord(project.cutTransitions)) project.cutTransitions = {};
  for (const [key, blank] of Object.entries(ED_PROJ_RECORDS)) {
    const merged = { ...blank };
    const given = edProjIsRecord(raw[key]) ? raw[key] : {};
    for (const [member, value] of Object.entries(given)) if (value !== null && value !== undefined) merged[member] = value;
    project[key] = merged;
  }
  return project;
}

// The stored form: the table's members in order with `sourceUrl` null, then any others.
function edProjStoredText(project) {
  const out = {};
  for (const key of ED_PROJ_KEYS) out[key] = key === "sourceUrl" ? null : project[key];
  for (const key of Object.keys(project)) if (!(key in out)) out[key] = project[key];
  return JSON.stringify(out);
}

// Listing and saving -------------------------------------------------------------------------

async function loadEditorProjects() {
  if (!invoke) return;
  let texts;
  try {
    texts = await invoke("list_editor_projects");
  } catch (e) {
    return; // keeps the list it had
  }
  const projects = [];
  for (const text of Array.isArray(texts) ? texts : []) {
    try {
      projects.push(normalizeEditorProject(JSON.parse(text)));
    } catch (e) {
      // a file that is not JSON is passed over
    }
  }
  projects.sort((a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0));
  state.editorProjects = projects;
  if (state.activeTab === "editor" && state.editorView === "hub") renderEditorProjectsHub();
}

function edProjCancelPendingSave() {
  if (_edAutosaveTimer !== null) clearTimeout(_edAutosaveTimer);
  _edAutosaveTimer = null;
}

// Writes the project open now; on success its entry in the list follows.
function edProjSaveOpenProject() {
  const project = state.edProject;
  if (!project || !invoke) return Promise.resolve();
  const text = edProjStoredText(project);
  return pushChained("save_editor_project", { projectId: project.id, jsonData: text }).then(() => {
    const saved = normalizeEditorProject(JSON.parse(text));
    const list = state.editorProjects;
    const at = list.findIndex((p) => p.id === saved.id);
    if (at >= 0) list[at] = saved;
    else list.unshift(saved);
    if (state.edProject && state.edProject.id === saved.id && _edAutosaveTimer === null)
      setText("ed-autosave-status", "Auto-saved " + new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }));
  }, () => {}); // a failed save leaves "Saving..." until the next one succeeds
}

function scheduleSaveEditorProject(immediate = false) {
  if (!state.edProject || !invoke) return;
  state.edProject.updatedAt = Date.now();
  setText("ed-autosave-status", "Saving...");
  edProjCancelPendingSave();
  if (immediate) {
    edProjSaveOpenProject();
    return;
  }
  _edAutosaveTimer = setTimeout(() => {
    _edAutosaveTimer = null;
    edProjSaveOpenProject();
  }, ED_PROJ_AUTOSAVE_DELAY_MS);
}

// Before another project is opened, a pending save writes the project it was scheduled for.
function edProjFlushPendingSave() {
  if (_edAutosaveTimer === null) return;
  edProjCancelPendingSave();
  edProjSaveOpenProject();
}

// Undo ----------------------------------------------------------------------------------------

function pushEditorUndo() {
  if (!state.edProject) return;
  _edUndoStack.push(JSON.stringify(state.edProject));
  if (_edUndoStack.length > ED_PROJ_UNDO_DEPTH) _edUndoStack.shift();
}

function edProjVideoTime() {
  const video = $("ed-video");
  return video ? video.currentTime || 0 : 0;
}

function edProjUndoAction() {
  if (_edUndoStack.length === 0) {
    showToast("Nothing to undo");
    return;
  }
  const restored = normalizeEditorProject(JSON.parse(_edUndoStack.pop()));
  state.edProject = restored;
  if (state.edSelectedTextId && !restored.textLayers.some((l) => l && l.id === state.edSelectedTextId))
    state.edSelectedTextId = null;
  // The stage follows the restored source (a clip picked in the media bin is undone with it).
  const stagePath = state.edClip ? state.edClip.file_path || null : null;
  if ((restored.sourcePath || null) !== stagePath) {
    const clip = edProjStageClipFor(restored, null);
    if (clip) attachClipToEditorVideo(clip, true);
    else {
      state.edClip = null;
      clearEditorVideoStage();
    }
  }
  syncEditorInspectorFromProject();
  renderEditorTimeline();
  renderEditorFrameAt(edProjVideoTime());
  scheduleSaveEditorProject();
  showToast("Undid editor change");
}

// Views and openings -----------------------------------------------------------------------

function edProjPauseStage() {
  const video = $("ed-video");
  if (video && !state.edRenderActive && !video.paused) video.pause();
}

function showEditorHub() {
  edProjPauseStage();
  state.editorView = "hub";
  const hub = $("ed-projects-hub");
  const workspace = $("ed-workspace");
  if (hub) hub.hidden = false;
  if (workspace) workspace.hidden = true;
  loadClips();
  loadEditorProjects();
  renderEditorProjectsHub();
  setActivityContext("idle", null);
}

function showEditorWorkspace() {
  state.editorView = "workspace";
  const hub = $("ed-projects-hub");
  const workspace = $("ed-workspace");
  if (hub) hub.hidden = true;
  if (workspace) workspace.hidden = false;
  switchEditorAssetTab(state.edActiveAssetTab || "media");
  renderEditorAssetGrids();
  renderEditorBin();
  syncEditorInspectorFromProject();
  renderEditorTimeline();
  renderEditorFrameAt(edProjVideoTime());
  setActivityContext("editing", state.edProject ? state.edProject.name || null : null);
}

// The clip a project plays: the library clip with its source path, else the fallback (the
// exported file of a finished edit), else a file imported in this page's lifetime, else a
// record made from the project (an imported file of an earlier session has no playable
// address: the stage shows it as not available).
function edProjStageClipFor(project, fallback) {
  const path = project.sourcePath;
  const library = path ? (state.clips || []).find((c) => c.file_path === path) : null;
  if (library) return library;
  if (fallback) return fallback;
  if (!path) return null;
  const local = edProjIsLocalPath(path) ? state.edLocalMedia.find((c) => c.file_path === path) : null;
  if (local) return local;
  return {
    file_path: path,
    file_name: project.sourceFileName || "Clip.mp4",
    width: project.sourceWidth || 1920,
    height: project.sourceHeight || 1080,
    fps: project.sourceFps || 60,
    duration_secs: project.duration || 0,
  };
}

// What every opening starts with: the pending save written, an empty undo stack, no selection.
function edProjBeginOpening() {
  edProjFlushPendingSave();
  _edUndoStack = [];
  state.edSelectedTextId = null;
  state.edSelectedCutTime = null;
}

function openSavedProjectInWorkspace(project, fallbackClip) {
  edProjBeginOpening();
  state.edProject = normalizeEditorProject(JSON.parse(JSON.stringify(project)));
  const clip = edProjStageClipFor(state.edProject, fallbackClip || null);
  state.edClip = clip;
  switchTab("editor", { openWorkspace: true });
  if (clip) attachClipToEditorVideo(clip, true);
  else clearEditorVideoStage();
  showToast("Loaded \"" + state.edProject.name + "\"");
}

function openClipInEditorWorkspace(clip) {
  if (!clip) return;
  const linked = state.editorProjects.find((p) => edProjSamePath(p.exportedPath, clip.file_path));
  if (linked) {
    openSavedProjectInWorkspace(linked, clip);
    return;
  }
  edProjBeginOpening();
  state.edProject = createBlankEditorProject(clip);
  state.edClip = clip;
  switchTab("editor", { openWorkspace: true });
  attachClipToEditorVideo(clip, false);
  scheduleSaveEditorProject();
}

function startNewEditorProject() {
  edProjBeginOpening();
  state.edProject = createBlankEditorProject(null);
  state.edClip = null;
  switchTab("editor", { openWorkspace: true });
  clearEditorVideoStage();
  switchEditorAssetTab("media");
  showToast("New project created — select a clip from Media");
}

// The hub -----------------------------------------------------------------------------------

// The display name of a look or effect id in one of the compositor's tables, or null.
function edProjAssetName(table, id) {
  if (!table || !id || id === "none") return null;
  const entry = Array.isArray(table) ? table.find((e) => e && e.id === id) : table[id];
  return entry && entry.name ? entry.name : null;
}

function summarizeProjectTags(project) {
  if (!project) return "Exported video";
  const tags = [];
  const texts = Array.isArray(project.textLayers) ? project.textLayers.length : 0;
  if (texts > 0) tags.push(texts + " Text");
  const cuts = Array.isArray(project.cuts) ? project.cuts.length : 0;
  if (cuts > 0) tags.push(cuts + " Cut" + (cuts > 1 ? "s" : ""));
  const transition = project.transition || {};
  if (transition.inType && transition.inType !== "none") tags.push("Transition");
  const anim = project.animation || {};
  if (["inType", "outType", "comboType"].some((k) => anim[k] && anim[k] !== "none")) tags.push("Anim");
  const look = edProjAssetName(typeof ED_FILTERS !== "undefined" ? ED_FILTERS : null, project.filter && project.filter.type);
  if (look) tags.push(look);
  const effect = edProjAssetName(typeof ED_EFFECTS !== "undefined" ? ED_EFFECTS : null, project.effect && project.effect.type);
  if (effect) tags.push(effect);
  const rate = Number(project.speed && project.speed.rate);
  if (Number.isFinite(rate) && Math.abs(rate - 1) > 0.02 + 1e-9) tags.push(rate.toFixed(2) + "x"); // 1.02 is 1.0200000000000000178
  return tags.length ? tags.join(" • ") : "Trimmed Edit";
}

function edProjCount(n, word) {
  return n + " " + word + (n === 1 ? "" : "s");
}

function edProjButton(label, className, onClick) {
  const button = makeEl("button", "btn-glass compact" + (className ? " " + className : ""), label);
  button.type = "button";
  button.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return button;
}

// One hub card: {title, videoPath, duration, badge, meta, tags, onOpen, onFolder, onDelete}.
function edProjHubCard(card) {
  const el = makeEl("article", "clip-card ed-hub-card");
  const thumb = makeEl("div", "clip-thumb ed-hub-thumb");
  const dur = makeEl("span", "clip-dur", fmtShortDur(card.duration || 0));
  // An imported file's "local://" path has no address to play: no video then.
  if (card.videoPath && !edProjIsLocalPath(card.videoPath)) {
    const video = makeEl("video", "clip-video");
    video.muted = true;
    video.playsInline = true;
    video.preload = "metadata";
    video.addEventListener("loadedmetadata", () => {
      const d = Number.isFinite(video.duration) && video.duration > 0 ? video.duration : card.duration || 0;
      if (d > 0.2) video.currentTime = Math.min(0.3, 0.2 * d);
      if (!card.duration && d > 0) dur.textContent = fmtShortDur(d);
    }, { once: true });
    video.src = convertFileSrc(card.videoPath);
    thumb.append(video);
  }
  thumb.append(makeEl("span", "clip-tag ed-hub-badge", card.badge), dur);
  const body = makeEl("div", "clip-body");
  const title = makeEl("div", "clip-title", card.title);
  title.title = card.title;
  body.append(title, makeEl("div", "clip-meta", card.meta), makeEl("div", "clip-meta ed-hub-tags", card.tags));
  const foot = makeEl("div", "clip-foot");
  foot.append(edProjButton("Open in Editor", "", card.onOpen));
  if (card.onFolder) foot.append(edProjButton("Folder", "", card.onFolder));
  foot.append(makeEl("span", "ed-hub-spacer"), edProjButton("Delete", "danger", card.onDelete));
  el.append(thumb, body, foot);
  el.addEventListener("click", (e) => {
    if (!e.target.closest("button")) card.onOpen();
  });
  return el;
}

// The finished entries: Edited_ clips of the library with their linked projects, then the
// exported projects no clip links. Newest first.
function edProjFinishedEntries() {
  const projects = state.editorProjects;
  const linked = new Set();
  const entries = [];
  for (const clip of state.clips || []) {
    if (!/^edited_/i.test(String(clip.file_name))) continue;
    const project = projects.find((p) => edProjSamePath(p.exportedPath, clip.file_path)) || null;
    if (project) linked.add(project);
    const sortTime = Math.max(Number(clip.modified_unix_ms) || 0, project ? Number(project.updatedAt) || 0 : 0);
    entries.push({ clip, project, sortTime });
  }
  for (const project of projects)
    if (project.exportedPath && !linked.has(project))
      entries.push({ clip: null, project, sortTime: Number(project.updatedAt) || 0 });
  return entries.sort((a, b) => b.sortTime - a.sortTime);
}

function edProjFinishedCard(entry) {
  const { clip, project } = entry;
  const videoPath = clip ? clip.file_path : project.exportedPath || project.sourcePath || null;
  const trimmed = project ? Math.max(0, (Number(project.trimOut) || Number(project.duration) || 0) - (Number(project.trimIn) || 0)) : 0;
  return edProjHubCard({
    title: (project && project.name) || edProjTitleOf(clip ? clip.file_name : ""),
    videoPath,
    duration: clip ? Number(clip.duration_secs) || 0 : trimmed,
    badge: project ? "Editable Project" : "Exported Edit",
    meta: [clip ? fmtBytes(clip.size_bytes) : null, fmtRelDate(entry.sortTime)].filter(Boolean).join(" • "),
    tags: summarizeProjectTags(project),
    onOpen: () => (project ? openSavedProjectInWorkspace(project, clip) : openClipInEditorWorkspace(clip)),
    onFolder: videoPath ? () => invoke && invoke("reveal_in_explorer", { path: videoPath }).catch(() => {}) : null,
    onDelete: () => edProjDeleteFinished(entry),
  });
}

function edProjDeleteProjectFile(project) {
  return invoke ? invoke("delete_editor_project", { projectId: project.id }).catch(() => {}) : Promise.resolve();
}

// A finished edit with a library clip: the clip goes first, through its confirmation, and
// the project only once the clip is gone. A clip that cannot be deleted keeps both (the
// library says why); a project file that then cannot be deleted is named with the reason.
function edProjDeleteFinished(entry) {
  const { clip, project } = entry;
  const dropProject = async () => {
    if (project && invoke) {
      try {
        await invoke("delete_editor_project", { projectId: project.id });
      } catch (e) {
        showToast((clip ? "Clip deleted, but its project " : "The project ") + "\u201C" +
          (project.name || "Untitled") + "\u201D could not be deleted: " + errorText(e), true);
        return loadEditorProjects();
      }
    }
    showToast(clip ? "Deleted the edit and its project" : "Deleted the project");
    await loadEditorProjects();
  };
  if (clip) requestDeleteClip(clip, dropProject);
  else dropProject();
}

function edProjDraftCard(project) {
  return edProjHubCard({
    title: project.name || "Untitled Draft",
    videoPath: project.sourcePath,
    duration: Number(project.duration) || 0,
    badge: "Draft",
    meta: "Edited " + fmtRelDate(Number(project.updatedAt) || 0),
    tags: summarizeProjectTags(project),
    onOpen: () => openSavedProjectInWorkspace(project, null),
    onFolder: null,
    onDelete: async () => {
      await edProjDeleteProjectFile(project);
      showToast("Deleted draft \"" + (project.name || "Untitled Draft") + "\"");
      await loadEditorProjects();
    },
  });
}

function edProjEmptyExports() {
  const box = makeEl("div", "ed-hub-empty");
  const line = makeEl("p", "");
  line.append("Click ", makeEl("b", "", "＋ New Project"),
    " to start editing a clip with text, transitions, effects, and color grading. Exported edits will appear here so you can reopen them anytime.");
  box.append(makeEl("b", "ed-hub-empty-title", "No finished edits yet"), line);
  return box;
}

function renderEditorProjectsHub() {
  const grid = $("ed-exports-grid");
  const draftsGrid = $("ed-drafts-grid");
  if (!grid || !draftsGrid) return;
  const finished = edProjFinishedEntries();
  setText("ed-exports-count", edProjCount(finished.length, "export"));
  grid.replaceChildren(...(finished.length ? finished.map(edProjFinishedCard) : [edProjEmptyExports()]));
  grid.classList.toggle("empty", finished.length === 0);
  const drafts = state.editorProjects.filter((p) => !p.exportedPath && p.sourcePath);
  const section = $("ed-drafts-section");
  if (section) section.hidden = drafts.length === 0;
  setText("ed-drafts-count", edProjCount(drafts.length, "draft"));
  draftsGrid.replaceChildren(...drafts.map(edProjDraftCard));
}

// Keys ----------------------------------------------------------------------------------------

// The editor's keys while its workspace shows; the page's key handler (scene_dock.js) calls
// this once the keys are free for the page. Answers true when the key was the editor's.
// While a render records the stage the keys are swallowed: they would change what it records.
function handleEditorWorkspaceKey(e) {
  if (state.activeTab !== "editor" || state.editorView !== "workspace") return false;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  let action = null;
  if (mod && !e.shiftKey && !e.altKey && key === "z") action = edProjUndoAction;
  else if (!mod && !e.altKey && (key === " " || e.code === "Space")) action = toggleEditorPlayback;
  else if (!mod && !e.altKey && key === "b") action = splitEditorAtPlayhead;
  else if (!mod && !e.altKey && key === "Delete") action = deleteSelectedEditorItem;
  if (!action) return false;
  e.preventDefault();
  if (!state.edRenderActive) action();
  return true;
}

function wireEditorProjects() {
  const on = (id, fn) => $(id) && $(id).addEventListener("click", fn);
  on("ed-hub-refresh-btn", () => {
    loadClips();
    loadEditorProjects();
  });
  on("ed-new-project-btn", startNewEditorProject);
  on("ed-undo-btn", edProjUndoAction);
  on("ed-back-projects", () => {
    scheduleSaveEditorProject(true);
    showEditorHub();
  });
}
