// The delete confirmation dialog shared by the clip library and the recorder's scene
// sources: openDeleteConfirm shows the dialog about a clip or a source. Needs: state.pendingDeleteClip /
// pendingDeleteSourceId, savePrefs, executeDeleteClip (library) and executeDeleteSource
// (the recorder's Sources dock). Plain page-global functions; the page's single thread.
// Prefix: deleteConfirm.
// Provides: openDeleteConfirm, wireDeleteConfirm.

state.pendingDeleteClip = null;
state.pendingDeleteSourceId = null;
state.pendingDeleteClipAfter = null; // what the clip's requester runs once the clip is gone

// Shows the dialog about `what`: {clip, after} or {sourceId}, with its title, description and
// confirm label. The check box starts cleared; the focus goes to "Cancel".
function openDeleteConfirm(what, title, description, confirmLabel) {
  state.pendingDeleteClip = what.clip || null;
  state.pendingDeleteSourceId = what.clip ? null : what.sourceId || null;
  state.pendingDeleteClipAfter = (what.clip && what.after) || null;
  setText("del-modal-title", title);
  setText("del-modal-desc", description);
  setText("del-confirm-btn", confirmLabel);
  const box = $("del-dont-show-chk");
  if (box) box.checked = false;
  const dialog = $("confirm-delete-modal");
  if (!dialog) return;
  dialog.hidden = false;
  const cancel = $("del-cancel-btn");
  if (cancel) cancel.focus();
}

function deleteConfirmClose() {
  const dialog = $("confirm-delete-modal");
  if (dialog) dialog.hidden = true;
  state.pendingDeleteClip = null;
  state.pendingDeleteSourceId = null;
  state.pendingDeleteClipAfter = null;
}

// The confirm button: a pending source wins over a pending clip.
function deleteConfirmClip() {
  const box = $("del-dont-show-chk");
  const dontAsk = !!(box && box.checked);
  const clip = state.pendingDeleteClip;
  const sourceId = state.pendingDeleteSourceId;
  const after = state.pendingDeleteClipAfter;
  deleteConfirmClose();
  if (sourceId) {
    if (dontAsk) {
      state.skipDeleteSourceConfirm = true;
      savePrefs();
    }
    executeDeleteSource(sourceId);
  } else if (clip) {
    if (dontAsk) {
      state.skipDeleteClipConfirm = true;
      savePrefs();
    }
    executeDeleteClip(clip, after);
  }
}

function deleteConfirmIsOpen() {
  const dialog = $("confirm-delete-modal");
  return !!dialog && !dialog.hidden;
}

function wireDeleteConfirm() {
  const dialog = $("confirm-delete-modal");
  if (!dialog) return;
  dialog.addEventListener("click", (e) => {
    if (e.target === dialog) deleteConfirmClose();
  });
  $("del-cancel-btn").addEventListener("click", deleteConfirmClose);
  $("del-confirm-btn").addEventListener("click", deleteConfirmClip);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && deleteConfirmIsOpen()) {
      e.stopImmediatePropagation();
      deleteConfirmClose();
    }
  }, true);
}
