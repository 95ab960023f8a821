// The Recorder tab's Sources dock: one row per scene layer (top layer first) with
// selection, visibility, lock and drag ordering; the list of held-back browser layers, each
// turned back on or removed there; the source menu; inline rename; delete through the
// shared confirmation; and the page's one key handler for the scene's shortcuts. Needs: the scene model (scene_model.js), openDeleteConfirm (delete_confirm.js), showToast, savePrefs, and,
// when present, the stage, mixer and dialogs (renderStageOverlays, renderAudioMixer,
// resetSelectedSourceTransform, openSourcePropsModal, openAddSourceModal) and the
// editor's keys (handleEditorWorkspaceKey). Plain page-global functions; the page's single thread.
// Prefix: scene.
// Provides: renderSceneSources, openSourceContextMenu, executeDeleteSource, wireSceneDock.

const SCENE_ICONS = {
  eye: "M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6",
  eyeOff: "M3 3l18 18M10.6 5.1A10 10 0 0 1 12 5c6 0 10 7 10 7a17 17 0 0 1-3.2 3.9M6.6 6.6A17 17 0 0 0 2 12s4 7 10 7" +
    "a9.7 9.7 0 0 0 5.4-1.6M9.9 9.9a3 3 0 0 0 4.2 4.2",
  locked: "M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4",
  unlocked: "M5 11h14v10H5zM8 11V7a4 4 0 0 1 7.7-1.5",
};

// A pressed row: {id, row, startY, active, drop: {id, before} | null}, until the release.
let sceneRowDrag = null;
// The inline rename in progress: {id, input, finish}.
let sceneRename = null;
// The source the menu was opened for.
let sceneMenuSourceId = null;

function sceneRowFor(id) {
  const list = $("obs-sources-list");
  return list ? Array.from(list.children).find((row) => row.dataset.sourceId === id) || null : null;
}

function sceneMakeRowButton(title, icon, onClick) {
  const button = makeEl("button", "src-btn");
  button.type = "button";
  button.title = title;
  button.setAttribute("aria-label", title);
  button.appendChild(makeLineIcon(icon, "src-btn-icon"));
  button.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return button;
}

function sceneMakeRow(source) {
  const row = makeEl("div", "src-row");
  row.dataset.sourceId = source.id;
  row.setAttribute("role", "listitem");
  row.classList.toggle("selected", source.id === state.selectedSourceId);
  row.classList.toggle("disabled", !source.visible);
  const grip = makeEl("span", "src-grip", "⋮⋮");
  grip.title = "Drag to reorder layer";
  row.append(grip, makeSourceTypeIcon(source.type), makeEl("span", "src-name", source.name),
    sceneMakeRowButton("Toggle Visibility", source.visible ? SCENE_ICONS.eye : SCENE_ICONS.eyeOff,
      () => sceneToggleSourceVisibility(source.id)),
    sceneMakeRowButton("Toggle Lock", source.locked ? SCENE_ICONS.locked : SCENE_ICONS.unlocked,
      () => sceneToggleSourceLock(source.id)));
  const onRow = (e) => !e.target.closest(".src-btn, .src-rename");
  row.addEventListener("click", (e) => {
    if (!onRow(e)) return;
    selectSceneSource(source.id);
    finishSceneChange();
  });
  row.addEventListener("dblclick", (e) => {
    if (!onRow(e) || source.locked) return;
    openSourcePropsModal(source.type, source.id);
  });
  row.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    openSourceContextMenu(e.clientX, e.clientY, source.id);
  });
  row.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || !onRow(e)) return;
    sceneRowDrag = { id: source.id, row, startY: e.clientY, active: false, drop: null };
  });
  return row;
}

function renderSceneSources() {
  const list = $("obs-sources-list");
  if (list) {
    if (sceneRename) sceneRename.moving = true; // its field leaves the list for a moment: no commit
    list.replaceChildren();
    if (state.sceneSources.length === 0) {
      const empty = makeEl("div", "obs-empty", "No sources in scene.");
      empty.append(document.createElement("br"), "Click ", makeEl("b", "", "＋"),
        " to add Display Capture, Game Capture, Text, or Image.");
      list.appendChild(empty);
    }
    for (const source of state.sceneSources.slice().reverse()) list.appendChild(sceneMakeRow(source));
    sceneKeepRenameField();
  }
  sceneRenderHeldNotice();
  renderStageOverlays();
  renderAudioMixer();
}

function sceneToggleSourceVisibility(id) {
  const source = findSceneSource(id);
  if (!source) return;
  if (source.locked) {
    showToast("Unlock source to toggle visibility");
    return;
  }
  pushSceneUndo((source.visible ? "Hide " : "Show ") + source.name);
  source.visible = !source.visible;
  finishSceneChange();
}

function sceneToggleSourceLock(id) {
  const source = findSceneSource(id);
  if (!source) return;
  pushSceneUndo((source.locked ? "Unlock " : "Lock ") + source.name);
  source.locked = !source.locked;
  savePrefs();
  renderSceneSources();
}

// Held-back browser layers (scene_model.js): why, and each with a way back or out.
function sceneRenderHeldNotice() {
  const notice = $("obs-held-notice");
  if (!notice) return;
  const held = heldBrowserLayers();
  notice.hidden = held.length === 0;
  notice.replaceChildren();
  if (held.length === 0) return;
  notice.append(makeEl("div", "obs-held-title", "Browser sources off"));
  const reasons = new Set(held.map((s) => (Object.hasOwn(SCENE_HELD_LINES, s.heldBack) ? s.heldBack : "unanswering")));
  for (const reason of reasons) {
    notice.append(makeEl("p", "obs-held-line", SCENE_HELD_LINES[reason] + " A web page in a browser source may have " +
      "caused it, so browser sources stay off until you turn them back on."));
  }
  for (const source of held.slice().reverse()) {
    const row = makeEl("div", "obs-held-row");
    row.dataset.sourceId = source.id;
    const button = (label, action, onClick) => {
      const b = makeEl("button", "obs-tool-btn obs-held-btn", label);
      b.type = "button";
      b.dataset.heldAction = action;
      b.addEventListener("click", onClick);
      return b;
    };
    row.append(makeEl("span", "obs-held-name", source.name),
      button("Turn On", "on", () => sceneTurnOnHeldLayer(source.id)),
      button("Remove", "remove", () => sceneRequestDeleteSource(source.id)));
    notice.append(row);
  }
}

function sceneTurnOnHeldLayer(id) {
  const source = findSceneSource(id);
  if (!source) return;
  delete source.heldBack;
  finishSceneChange();
}

// Drag to reorder ------------------------------------------------------------------------

function sceneClearDropMarkers() {
  document.querySelectorAll(".src-row.drop-before, .src-row.drop-after")
    .forEach((row) => row.classList.remove("drop-before", "drop-after"));
}

function sceneOnRowDragMove(e) {
  const drag = sceneRowDrag;
  if (!drag) return;
  if (!drag.active) {
    if (Math.abs(e.clientY - drag.startY) < 5) return;
    drag.active = true;
    document.body.classList.add("dragging-source-row");
    drag.row.classList.add("dragging");
  }
  sceneClearDropMarkers();
  drag.drop = null;
  const list = $("obs-sources-list");
  for (const row of list ? list.children : []) {
    if (!row.dataset.sourceId || row.dataset.sourceId === drag.id) continue;
    const box = row.getBoundingClientRect();
    if (e.clientX < box.left || e.clientX > box.right || e.clientY < box.top - 4 || e.clientY > box.bottom + 4) continue;
    const before = e.clientY < box.top + box.height / 2;
    row.classList.add(before ? "drop-before" : "drop-after");
    drag.drop = { id: row.dataset.sourceId, before };
    break;
  }
}

function sceneOnRowDragEnd() {
  const drag = sceneRowDrag;
  if (!drag) return;
  sceneRowDrag = null;
  sceneClearDropMarkers();
  document.body.classList.remove("dragging-source-row");
  drag.row.classList.remove("dragging");
  if (!drag.active || !drag.drop) return;
  const order = state.sceneSources.slice().reverse(); // as shown: top first
  const moved = order.find((s) => s.id === drag.id);
  if (!moved || !order.some((s) => s.id === drag.drop.id)) return;
  order.splice(order.indexOf(moved), 1);
  const at = order.findIndex((s) => s.id === drag.drop.id);
  order.splice(drag.drop.before ? at : at + 1, 0, moved);
  pushSceneUndo("Reorder " + moved.name);
  state.sceneSources = order.reverse();
  finishSceneChange();
}

// The source menu ------------------------------------------------------------------------

function openSourceContextMenu(x, y, id) {
  const source = findSceneSource(id);
  const menu = $("source-context-menu");
  if (!source || !menu) return;
  if (state.selectedSourceId !== id) {
    selectSceneSource(id);
    finishSceneChange();
  }
  setText("ctx-visibility", source.visible ? "Hide" : "Show");
  setText("ctx-lock", source.locked ? "Unlock" : "Lock");
  const browser = source.type === "browser_source";
  $("ctx-refresh-browser").hidden = !browser;
  $("ctx-interact-browser").hidden = !browser;
  setText("ctx-interact-browser", source.interactive ? "Exit Browser Interaction (Enable Drag)" : "Interact with Browser Page");
  menu.hidden = false;
  const width = menu.offsetWidth || 184;
  const height = menu.offsetHeight || 270;
  menu.style.left = Math.max(8, Math.min(x, window.innerWidth - width - 8)) + "px";
  menu.style.top = Math.max(8, Math.min(y, window.innerHeight - height - 8)) + "px";
  sceneMenuSourceId = id;
}

function sceneCloseSourceContextMenu() {
  const menu = $("source-context-menu");
  if (menu) menu.hidden = true;
  sceneMenuSourceId = null;
}

function sceneMenuIsOpen() {
  const menu = $("source-context-menu");
  return !!menu && !menu.hidden;
}

function sceneRefreshBrowserLayer(source) {
  const url = String((source.config && source.config.url) || "").trim();
  const layer = document.querySelector('.stage-overlay-item[data-source-id="' + CSS.escape(source.id) + '"]');
  const frame = layer && layer.querySelector("iframe");
  if (!frame || !url) return;
  frame.src = url;
  showToast("Refreshed " + source.name);
}

function sceneMoveSource(source, step) {
  const i = state.sceneSources.indexOf(source);
  const j = i + step;
  if (j < 0 || j >= state.sceneSources.length) return;
  pushSceneUndo((step > 0 ? "Move up " : "Move down ") + source.name);
  state.sceneSources[i] = state.sceneSources[j];
  state.sceneSources[j] = source;
  finishSceneChange();
}

function sceneDuplicateSource(source) {
  pushSceneUndo("Duplicate " + source.name);
  const copy = deepCopy(source);
  copy.id = newSceneSourceId();
  copy.name = source.name + " (Copy)";
  copy.locked = false;
  state.sceneSources.push(copy);
  selectSceneSource(copy.id);
  finishSceneChange();
  showToast("Duplicated " + source.name);
}

// What each menu item does with the menu's source.
const SCENE_MENU_ACTIONS = {
  undo: () => undoSceneAction(),
  rename: (s) => sceneStartInlineRename(s.id),
  properties: (s) => (s.locked ? showToast("Unlock source to edit properties")
    : openSourcePropsModal(s.type, s.id)),
  refresh: (s) => sceneRefreshBrowserLayer(s),
  interact: (s) => {
    s.interactive = !s.interactive;
    renderStageOverlays();
    showToast(s.interactive ? "Interactive mode ON for " + s.name + " (Right-click to return to drag mode)"
      : "Drag & Resize mode restored for " + s.name);
  },
  fit: (s) => {
    selectSceneSource(s.id);
    resetSelectedSourceTransform();
  },
  up: (s) => sceneMoveSource(s, 1),
  down: (s) => sceneMoveSource(s, -1),
  visibility: (s) => sceneToggleSourceVisibility(s.id),
  lock: (s) => sceneToggleSourceLock(s.id),
  duplicate: (s) => sceneDuplicateSource(s),
  delete: (s) => sceneRequestDeleteSource(s.id),
};

function sceneOnMenuClick(e) {
  const item = e.target.closest(".ctx-item");
  if (!item) return;
  const source = findSceneSource(sceneMenuSourceId);
  sceneCloseSourceContextMenu();
  const action = SCENE_MENU_ACTIONS[item.dataset.action];
  if (action && (source || item.dataset.action === "undo")) action(source);
}

// Inline rename --------------------------------------------------------------------------

function sceneStartInlineRename(id) {
  const source = findSceneSource(id);
  if (!source) return;
  if (source.locked) {
    showToast("Unlock source before renaming");
    return;
  }
  const row = sceneRowFor(id);
  if (!row || row.getClientRects().length === 0) {
    openSourcePropsModal(source.type, id);
    return;
  }
  if (sceneRename) sceneRename.finish(true);
  const input = makeEl("input", "src-rename");
  input.type = "text";
  input.value = source.name;
  input.setAttribute("aria-label", "Source name");
  let done = false;
  const finish = (commit) => {
    if (done) return;
    done = true;
    sceneRename = null;
    sceneCommitRename(id, commit ? input.value : null);
  };
  input.addEventListener("keydown", (e) => {
    e.stopPropagation(); // the page's shortcuts stay out of the field
    if (e.key === "Enter") finish(true);
    else if (e.key === "Escape") finish(false);
  });
  input.addEventListener("blur", () => !(sceneRename && sceneRename.moving) && finish(true));
  sceneRename = { id, input, finish, moving: false };
  row.querySelector(".src-name").replaceWith(input);
  row.scrollIntoView({ block: "nearest" });
  input.focus();
  input.select();
}

// A redraw while a rename is open keeps its field in the new row.
function sceneKeepRenameField() {
  const rename = sceneRename;
  if (!rename) return;
  const row = sceneRowFor(rename.id);
  const name = row && row.querySelector(".src-name");
  if (name) {
    name.replaceWith(rename.input);
    rename.input.focus();
  }
  rename.moving = false;
  if (!name) rename.finish(false); // its layer is gone
}

function sceneCommitRename(id, text) {
  const source = findSceneSource(id);
  const name = text === null ? "" : text.trim();
  if (source && name && name !== source.name) {
    pushSceneUndo("Rename " + source.name);
    source.name = name;
    savePrefs();
    showToast("Renamed to " + name);
  }
  renderSceneSources();
  updateLiveCaptureFromSources();
}

// Delete ---------------------------------------------------------------------------------

function sceneRequestDeleteSource(id) {
  const source = findSceneSource(id);
  if (!source) return;
  if (source.locked) {
    showToast("Unlock source before deleting");
    return;
  }
  if (state.skipDeleteSourceConfirm) {
    executeDeleteSource(id);
    return;
  }
  openDeleteConfirm({ sourceId: id }, "Delete source?",
    "Are you sure you want to delete \"" + source.name + "\" from your scene? (You can press Ctrl+Z to undo.)",
    "Delete Source");
}

function executeDeleteSource(id) {
  const source = findSceneSource(id);
  if (!source) return;
  if (source.locked) {
    showToast("Unlock source before deleting");
    return;
  }
  pushSceneUndo("Delete " + source.name);
  state.sceneSources = state.sceneSources.filter((s) => s !== source);
  if (state.selectedSourceId === id) {
    const top = state.sceneSources[state.sceneSources.length - 1];
    selectSceneSource(top ? top.id : null);
  }
  finishSceneChange();
  showToast("Deleted " + source.name + " (Ctrl+Z to undo)");
}

// Keyboard -------------------------------------------------------------------------------

function sceneElementShown(id) {
  const node = $(id);
  return !!node && !node.hidden && node.getClientRects().length > 0;
}

// Inputs that take typed keys (text fields); a slider, switch or button input does not.
const SCENE_TYPING_INPUT = "input:not([type=range], [type=checkbox], [type=radio], [type=button], [type=submit], " +
  "[type=reset], [type=color], [type=file], [type=image])";

// True while the keys belong to something else: a hotkey being recorded, a text field or
// drop-down with the focus, or one of the recorder's dialogs or the confirmation open.
function sceneKeysAreElsewhere() {
  if (chordTarget !== null || dropdownSelect) return true;
  const focus = document.activeElement;
  if (focus && (focus.matches(SCENE_TYPING_INPUT + ", textarea, select") || focus.isContentEditable)) return true;
  return ["add-source-modal", "source-props-modal", "confirm-delete-modal"].some(sceneElementShown);
}

function sceneOnPageKeyDown(e) {
  if (e.key === "Escape" && sceneMenuIsOpen()) {
    sceneCloseSourceContextMenu();
    return;
  }
  if (sceneKeysAreElsewhere()) return;
  if (handleEditorWorkspaceKey(e)) return; // the editor's keys while its workspace shows
  // A focused slider or switch passes the editor's keys on, but keeps the scene's (Delete there
  // would remove a source while the user adjusts a fader).
  if (document.activeElement && document.activeElement.matches("input")) return;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (mod && !e.shiftKey && key === "z") {
    e.preventDefault();
    undoSceneAction();
    return;
  }
  if (mod && (key === "y" || (key === "z" && e.shiftKey))) {
    e.preventDefault();
    redoSceneAction();
    return;
  }
  if (state.activeTab !== "recorder" || mod || e.altKey) return;
  const id = state.selectedSourceId;
  if (!id || !findSceneSource(id)) return;
  if (e.key === "F2") {
    e.preventDefault();
    sceneStartInlineRename(id);
  } else if (e.key === "Delete") {
    e.preventDefault();
    sceneRequestDeleteSource(id);
  }
}

function wireSceneDock() {
  const on = (id, fn) => $(id) && $(id).addEventListener("click", fn);
  on("obs-add-source-btn", () => openAddSourceModal("all"));
  on("obs-remove-source-btn", () => state.selectedSourceId && sceneRequestDeleteSource(state.selectedSourceId));
  on("obs-props-source-btn", () => {
    const source = findSceneSource(state.selectedSourceId);
    if (source) openSourcePropsModal(source.type, source.id);
  });
  const menu = $("source-context-menu");
  if (menu) {
    menu.addEventListener("click", sceneOnMenuClick);
    menu.addEventListener("contextmenu", (e) => e.preventDefault());
  }
  document.addEventListener("pointerdown", (e) => {
    if (sceneMenuIsOpen() && !menu.contains(e.target)) sceneCloseSourceContextMenu();
  }, true);
  window.addEventListener("pointermove", sceneOnRowDragMove);
  window.addEventListener("pointerup", sceneOnRowDragEnd);
  window.addEventListener("pointercancel", sceneOnRowDragEnd);
  document.addEventListener("keydown", sceneOnPageKeyDown);
}
