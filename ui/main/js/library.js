// The clip library tab: the listing (loadClips, single flight), the grid of clip cards
// with its counts, filters and search (renderLibrary), favourites, share links
// (uploadOrCopyShareLink), deleting (requestDeleteClip, executeDeleteClip) and the empty
// box's test clip. The grid holds only the rows near the viewport (a few dozen cards of a
// library of thousands); padding stands in for the rows above and below, and a card's
// elements are made the first time it is placed. Needs: the shell (state, $, invoke, showToast, errorText, fmt*,
// saveFavs, saveSharedLinks, switchTab), the engine (buildConfig, pollStatus), the card
// thumbnails (library_thumbs.js), the player (library_player.js) and the shared delete
// confirmation (delete_confirm.js). Its private state is `state.lib`. Plain page-global
// functions; the page's single thread.
// Prefix: lib.
// Provides: loadClips, renderLibrary, uploadOrCopyShareLink, requestDeleteClip, executeDeleteClip,
// wireLibrary.

Object.assign(state, { libCategory: "all", libResFilter: "all", libSearch: "", modalClip: null });
state.lib = {
  loading: null, // the listing in flight
  cards: new Map(), // card key -> card entry, kept across redraws (see libCardKey)
  shown: [], // the entries of the clips that pass the filters, in order
  placed: new Set(), // the entries whose cards are in the grid now
  rowHeight: 0, // a card's height plus the grid's gap, measured from a placed card
  placing: false, // a re-placement is due at the next animation frame
  thumbs: libThumbPool("lib-scroll"), // library_thumbs.js
  playerReturnFocus: null, // where the focus goes back when the player closes
};

const LIB_SHARE_TIP = "Upload & copy shareable MP4 link";

function libIsRecording(clip) {
  return String(clip.file_name).startsWith("Recording_");
}

function libIsEdit(clip) {
  return String(clip.file_name).startsWith("Edited_");
}

// A clip's card is the same card while its file is the same file.
function libCardKey(clip) {
  return clip.file_path + "\n" + clip.size_bytes + "\n" + clip.modified_unix_ms;
}

function libTitle(clip) {
  return String(clip.file_name).replace(/\.(mp4|webm)$/i, "");
}

function loadClips() {
  if (!invoke) return Promise.resolve();
  if (state.lib.loading) return state.lib.loading;
  const load = (async () => {
    try {
      const dir = String(state.outputDir || "").trim();
      const library = (await invoke("list_saved_clips", { directory: dir || null })) || {};
      state.clips = Array.isArray(library.clips) ? library.clips : [];
      state.folderPath = String(library.folder_path || "");
      state.totalDiskBytes = Number(library.total_bytes) || 0;
      setText("set-resolved-dir", state.folderPath);
      renderLibrary();
      if (state.activeTab === "editor") {
        renderEditorBin();
        if (state.editorView === "hub") renderEditorProjectsHub();
      }
    } catch (e) {
      showToast("Could not list the clips folder: " + errorText(e), true);
    } finally {
      state.lib.loading = null;
    }
  })();
  state.lib.loading = load;
  return load;
}

function libPasses(clip) {
  const cat = state.libCategory;
  if (cat === "favs" && !state.favorites.has(clip.file_path)) return false;
  if (cat === "recordings" && !libIsRecording(clip)) return false;
  if (cat === "edited" && !libIsEdit(clip)) return false;
  const h = Number(clip.height) || 0;
  const res = state.libResFilter;
  if (res === "uhd" && h < 1440) return false;
  if (res === "1080" && (h < 1000 || h >= 1440)) return false;
  if (res === "60fps" && !((Number(clip.fps) || 0) >= 55)) return false;
  const search = state.libSearch.toLowerCase();
  if (search && !(clip.file_name + " " + clip.height + "p " + clip.fps + "fps").toLowerCase().includes(search)) return false;
  return true;
}

function renderLibrary() {
  const clips = state.clips;
  setText("lib-count-all", String(clips.length));
  setText("lib-count-favs", String(clips.filter((c) => state.favorites.has(c.file_path)).length));
  setText("lib-count-rec", String(clips.filter(libIsRecording).length));
  setText("lib-count-edited", String(clips.filter(libIsEdit).length));
  setText("lib-storage-meta", clips.length + " clips • " + fmtBytes(state.totalDiskBytes));
  const grid = $("clip-grid");
  if (!grid) return;
  const cards = state.lib.cards;
  const listed = new Set();
  const shown = [];
  for (const clip of clips) {
    const key = libCardKey(clip);
    listed.add(key);
    const entry = libThumbCard(cards, key, clip, () => ({ key, clip, el: null, refs: {}, thumb: null }));
    if (libPasses(clip)) shown.push(entry);
  }
  libThumbForgetUnlisted(cards, listed);
  state.lib.shown = shown;
  libPlaceCards(grid, shown, true);
  const empty = $("lib-empty");
  if (empty) empty.hidden = shown.length > 0;
}

const LIB_CARD_MIN_W = 252; // the grid's smallest column (library.css)
const LIB_GRID_GAP = 12;
const LIB_EXTRA_ROWS = 2; // rows placed above and below the viewport

// The rows of `count` cards to place for the scroll position: [first, end) in card
// indices, with the columns and the rows' total. Before a card was measured, a guess.
function libGridWindow(grid, count) {
  const scroller = $("lib-scroll");
  const cols = Math.max(1, Math.floor((grid.clientWidth + LIB_GRID_GAP) / (LIB_CARD_MIN_W + LIB_GRID_GAP)));
  const rows = Math.ceil(count / cols);
  const rowH = state.lib.rowHeight || 262;
  const top = scroller ? scroller.scrollTop - grid.offsetTop : 0;
  const height = scroller && scroller.clientHeight > 0 ? scroller.clientHeight : 900;
  const firstRow = Math.max(0, Math.min(rows, Math.floor(top / rowH) - LIB_EXTRA_ROWS));
  const endRow = Math.max(firstRow, Math.min(rows, Math.ceil((top + height) / rowH) + LIB_EXTRA_ROWS));
  return { first: firstRow * cols, end: Math.min(count, endRow * cols), firstRow, endRow, rows, rowH };
}

// Puts the cards of the rows near the viewport into the grid, their elements made as they
// come. A card is redrawn when it enters, and every placed card when the listing is new
// (`fresh`); a scroll touches only the cards that entered or left. Everything is read
// before anything is written, so no placement forces a layout of its own.
function libPlaceCards(grid, shown, fresh) {
  const w = libGridWindow(grid, shown.length);
  const first = grid.firstElementChild;
  const cardH = first ? first.offsetHeight : 0;
  const placed = shown.slice(w.first, w.end);
  const before = state.lib.placed;
  for (const entry of placed) {
    if (!entry.el) libMakeCard(entry);
    if (fresh || !before.has(entry)) libSyncCard(entry);
  }
  state.lib.placed = new Set(placed);
  grid.style.paddingTop = w.firstRow * w.rowH + "px";
  grid.style.paddingBottom = Math.max(0, w.rows - w.endRow) * w.rowH + "px";
  libThumbGridPlace(grid, state.lib.thumbs, placed);
  // A placed card gives the rows' true height, as the last frame laid it out; a change
  // places again. The grid's first cards are measured at the next frame.
  if (cardH > 0 && cardH + LIB_GRID_GAP !== state.lib.rowHeight) {
    state.lib.rowHeight = cardH + LIB_GRID_GAP;
    libPlaceSoon();
  } else if (!first && placed.length > 0) {
    libPlaceSoon();
  }
}

// One placement at the next animation frame, for scrolling and resizing.
function libPlaceSoon() {
  if (state.lib.placing) return;
  state.lib.placing = true;
  requestAnimationFrame(() => {
    state.lib.placing = false;
    const grid = $("clip-grid");
    if (grid) libPlaceCards(grid, state.lib.shown, false);
  });
}

function libButton(className, label, onClick) {
  const b = makeEl("button", className, label);
  b.type = "button";
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick(e);
  });
  return b;
}

// A card's elements, made once per file the first time it is placed; its handlers read
// `entry.clip`, the latest listing's.
function libMakeCard(entry) {
  const el = makeEl("article", "clip-card");
  const thumb = makeEl("div", "clip-thumb");
  thumb.tabIndex = 0;
  thumb.setAttribute("role", "button");
  const poster = makeEl("img", "thumb-poster");
  poster.alt = "";
  poster.hidden = true;
  const tag = makeEl("span", "clip-tag");
  const fav = libButton("clip-fav", "★", () => libToggleFavorite(entry.clip));
  fav.title = "Favorite";
  const dur = makeEl("span", "clip-dur");
  thumb.append(poster, tag, fav, dur);
  thumb.addEventListener("click", () => openModal(entry.clip));
  thumb.addEventListener("keydown", (e) => {
    if (e.target === thumb && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      openModal(entry.clip);
    }
  });
  const body = makeEl("div", "clip-body");
  const title = makeEl("div", "clip-title");
  const meta = makeEl("div", "clip-meta");
  body.append(title, meta);
  const foot = makeEl("div", "clip-foot");
  const share = libButton("btn-glass compact clip-share", "Upload", () => uploadOrCopyShareLink(entry.clip, share));
  share.title = LIB_SHARE_TIP;
  foot.append(
    share,
    libButton("btn-glass compact", "Edit", () => openClipInEditorWorkspace(entry.clip)),
    libButton("btn-glass compact", "Folder", () => libReveal(entry.clip.file_path)),
    libButton("btn-glass compact danger", "Delete", () => requestDeleteClip(entry.clip)));
  el.append(thumb, body, foot);
  entry.el = el;
  entry.refs = { thumb, poster, tag, fav, dur, title, meta, share };
  libThumbAttach(entry);
}

// Redraws the parts of a card that follow the state.
function libSyncCard(entry) {
  const { clip, refs } = entry;
  const put = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  put(refs.tag, clip.height + "p" + clip.fps);
  put(refs.dur, fmtShortDur(clip.duration_secs));
  put(refs.title, libTitle(clip));
  refs.title.title = clip.file_name;
  put(refs.meta, fmtBytes(clip.size_bytes) + " • " + fmtRelDate(clip.modified_unix_ms));
  refs.fav.classList.toggle("active", state.favorites.has(clip.file_path));
  libSyncShareButton(refs.share, clip.file_path, "Upload");
}

// A share button drawn from the state of the clip it shows.
function libSyncShareButton(button, path, plainLabel) {
  if (!button) return;
  const uploading = state.uploadingPaths.has(path);
  const linked = !!state.sharedLinks[path];
  button.dataset.path = path;
  button.textContent = uploading ? "Uploading..." : linked ? "Copy Link ✓" : plainLabel;
  libShareBusy(button, uploading);
  button.classList.toggle("shared", linked);
}

// A share button while its upload runs: it takes no clicks and shows it is at work.
function libShareBusy(button, busy) {
  button.disabled = busy;
  button.classList.toggle("uploading", busy);
  button.setAttribute("aria-busy", String(busy));
}

function libToggleFavorite(clip) {
  if (state.favorites.has(clip.file_path)) state.favorites.delete(clip.file_path);
  else state.favorites.add(clip.file_path);
  saveFavs();
  renderLibrary();
}

function libReveal(path) {
  if (!invoke) return;
  invoke("reveal_in_explorer", { path }).catch((e) => showToast(errorText(e), true));
}

function libCopyText(text) {
  return navigator.clipboard ? navigator.clipboard.writeText(text) : Promise.reject(new Error("no clipboard"));
}

async function uploadOrCopyShareLink(clip, button) {
  if (!invoke || !clip) return;
  const path = clip.file_path;
  const cached = state.sharedLinks[path];
  if (cached) {
    try {
      await libCopyText(cached);
      showToast("Share link copied to clipboard");
    } catch (e) {
      // no clipboard access: nothing to say
    }
    return;
  }
  if (state.uploadingPaths.has(path)) return;
  state.uploadingPaths.add(path);
  const oldLabel = button ? button.textContent : "";
  if (button) {
    button.dataset.path = path;
    libShareBusy(button, true);
    button.textContent = "Uploading...";
  }
  // A button is only touched while it still shows this clip (the player's shows another
  // clip once the user opens one).
  const stillShows = () => button && button.dataset.path === path && button.isConnected;
  try {
    const url = String(await invoke("upload_clip_for_sharing", { path }));
    state.sharedLinks[path] = url;
    saveSharedLinks();
    await libCopyText(url).catch(() => {});
    showToast("Link created & copied! Paste to send to friends");
    state.uploadingPaths.delete(path);
    renderLibrary();
    if (stillShows()) button.textContent = "Copy Link ✓";
  } catch (e) {
    if (stillShows()) button.textContent = oldLabel || "Upload";
    showToast(errorText(e), true);
  } finally {
    state.uploadingPaths.delete(path);
    if (stillShows()) libShareBusy(button, false);
    libSyncPlayerUpload();
  }
}

// `after` (optional, async) runs once the confirmed deletion has removed the file; a
// deletion that fails keeps the file and skips it.
function requestDeleteClip(clip, after) {
  if (!clip) return;
  if (state.skipDeleteClipConfirm) {
    executeDeleteClip(clip, after);
    return;
  }
  openDeleteConfirm({ clip, after }, "Delete clip?",
    "Are you sure you want to permanently delete \"" + clip.file_name + "\" (" + fmtBytes(clip.size_bytes) +
    ")? This cannot be undone.", "Delete Permanently");
}

async function executeDeleteClip(clip, after) {
  if (!invoke || !clip) return;
  const path = clip.file_path;
  if (state.modalClip && state.modalClip.file_path === path) closeModal();
  // The card's own video lets the file go too (a clip too short for a poster holds it).
  const cards = [...state.lib.cards.values()].filter((entry) => entry.clip.file_path === path);
  for (const entry of cards) libThumbRetire(entry, true);
  try {
    await invoke("delete_saved_clip", { path });
  } catch (e) {
    for (const entry of cards) libThumbRetire(entry, false);
    showToast(errorText(e), true);
    return;
  }
  if (state.favorites.delete(path)) saveFavs();
  if (state.sharedLinks[path]) {
    delete state.sharedLinks[path];
    saveSharedLinks();
  }
  if (after) await after();
  else showToast("Clip deleted");
  await loadClips();
}

async function libCaptureTestClip() {
  const button = $("lib-test-clip");
  if (!invoke || !button || button.disabled) return;
  button.disabled = true;
  button.textContent = "Capturing 3s...";
  try {
    if (!state.running) await invoke("start_replay_buffer", { config: buildConfig() });
    await sleep(3000);
    await invoke("save_instant_replay", {});
    showToast("Test clip saved");
    await loadClips();
    await pollStatus();
  } catch (e) {
    showToast(errorText(e), true);
  } finally {
    button.disabled = false;
    button.textContent = "Capture 3s Test Clip";
  }
}

function libSetFilter(selector, attr, field, value) {
  state[field] = value;
  document.querySelectorAll(selector).forEach((b) => b.classList.toggle("active", b.getAttribute(attr) === value));
  renderLibrary();
}

function wireLibrary() {
  document.querySelectorAll("#tab-library .sub-nav-item[data-lib-filter]").forEach((b) =>
    b.addEventListener("click", () =>
      libSetFilter("#tab-library .sub-nav-item[data-lib-filter]", "data-lib-filter", "libCategory", b.dataset.libFilter)));
  document.querySelectorAll("#lib-res-pills [data-res]").forEach((b) =>
    b.addEventListener("click", () => libSetFilter("#lib-res-pills [data-res]", "data-res", "libResFilter", b.dataset.res)));
  const search = $("lib-search");
  if (search) search.addEventListener("input", () => {
    state.libSearch = search.value.trim();
    renderLibrary();
  });
  const on = (id, fn) => $(id) && $(id).addEventListener("click", fn);
  on("lib-refresh-btn", () => loadClips());
  on("lib-open-folder", () => libReveal(String(state.outputDir || "").trim() || null));
  on("lib-empty-recorder", () => switchTab("recorder"));
  on("lib-test-clip", libCaptureTestClip);
  libThumbsWire();
  const scroller = $("lib-scroll");
  if (scroller) {
    scroller.addEventListener("scroll", libPlaceSoon, { passive: true });
    if (typeof ResizeObserver === "function") new ResizeObserver(libPlaceSoon).observe(scroller);
    else window.addEventListener("resize", libPlaceSoon);
  }
}
