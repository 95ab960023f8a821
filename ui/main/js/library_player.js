// The clip player dialog: openModal, closeModal and its buttons (post, upload, editor,
// reveal, copy path, delete). Needs: state.modalClip, convertFileSrc, the library's
// share and delete paths (library.js), switchTab. Plain page-global functions; the
// page's single thread.
// Prefix: lib.
// Provides: openModal, closeModal, wirePlayer.

function openModal(clip) {
  const dialog = $("player-modal");
  if (!clip || !dialog) return;
  state.modalClip = clip;
  state.lib.playerReturnFocus = document.activeElement;
  setText("modal-title", clip.file_name);
  setText("modal-meta", clip.width + " × " + clip.height + " • " + clip.fps + " FPS • " + fmtBytes(clip.size_bytes));
  libSyncPlayerUpload();
  const video = $("modal-video");
  video.src = convertFileSrc(clip.file_path);
  dialog.hidden = false;
  $("modal-close").focus();
  video.play().catch(() => {});
}

function closeModal() {
  const video = $("modal-video");
  if (video) {
    video.pause();
    video.removeAttribute("src");
    video.load();
  }
  const dialog = $("player-modal");
  if (dialog) dialog.hidden = true;
  state.modalClip = null;
  const back = state.lib.playerReturnFocus;
  state.lib.playerReturnFocus = null;
  if (back && back.isConnected && typeof back.focus === "function") back.focus();
}

// The player's upload button follows the clip the player shows.
function libSyncPlayerUpload() {
  const clip = state.modalClip;
  const button = $("modal-upload-btn");
  if (!clip || !button) return;
  libSyncShareButton(button, clip.file_path, "Upload & Copy Link");
}

function libPlayerPost() {
  const clip = state.modalClip;
  if (!clip) return;
  $("player-modal").hidden = true;
  $("modal-video").pause();
  switchTab("social");
  openSocialComposer(clip);
}

function libPlayerEdit() {
  const clip = state.modalClip;
  if (!clip) return;
  closeModal();
  openClipInEditorWorkspace(clip);
}

function libPlayerCopyPath() {
  const clip = state.modalClip;
  if (!clip) return;
  libCopyText(clip.file_path).then(() => showToast("Copied file path"), () => {});
}

function wirePlayer() {
  const dialog = $("player-modal");
  if (!dialog) return;
  dialog.addEventListener("click", (e) => {
    if (e.target === dialog) closeModal();
  });
  const on = (id, fn) => $(id) && $(id).addEventListener("click", fn);
  on("modal-close", closeModal);
  on("modal-post-social-btn", libPlayerPost);
  on("modal-upload-btn", () => state.modalClip && uploadOrCopyShareLink(state.modalClip, $("modal-upload-btn")));
  on("modal-edit-btn", libPlayerEdit);
  on("modal-reveal-btn", () => state.modalClip && libReveal(state.modalClip.file_path));
  on("modal-copy-path-btn", libPlayerCopyPath);
  on("modal-delete-btn", () => state.modalClip && requestDeleteClip(state.modalClip));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !dialog.hidden) closeModal();
  });
}
