// The main window's shell: tab switching and the custom title bar's window buttons.
// Plain page-global functions; the page's single thread.
// Prefix: shell.
// Provides: setActivityContext, switchTab, fitTopBar, wireShell.

function setActivityContext(mode, editorProject) {
  if (invoke) invoke("set_discord_activity_context", { mode, editorProject }).catch(() => {});
}

// What opening each tab does, besides showing it.
const SHELL_TAB_EFFECTS = {
  social: () => refreshOrvexSocial(),
  library: () => {
    loadClips();
    setActivityContext("idle", null);
  },
  recorder: () => {
    loadCaptureSources();
    loadAudioSources();
    renderSceneSources();
    startObsPreviewLoop();
    startAudioMeterLoop();
  },
  // The hub and the workspace send their own activity context.
  editor: (opts) => {
    if (opts.openWorkspace) showEditorWorkspace();
    else showEditorHub();
  },
  connections: () => {
    refreshDiscordStatus(); // redraws when the fresh status arrives
    renderConnectionsUI(state.discordStatus);
  },
  settings: () => {
    loadCaptureSources();
    loadAudioSources();
  },
};

function switchTab(tabId, opts = {}) {
  state.activeTab = tabId;
  document.querySelectorAll(".rail-btn[data-tab]").forEach((b) => b.classList.toggle("active", b.dataset.tab === tabId));
  document.querySelectorAll(".tab-section").forEach((s) => s.classList.toggle("active", s.id === "tab-" + tabId));
  const effect = SHELL_TAB_EFFECTS[tabId];
  if (effect) effect(opts);
}

// The title bar's steps of giving way, tried in order until its left group fits beside
// the right one (each step's CSS hides more of the left group; see shell.css).
const SHELL_TOP_BAR_FIT_STEPS = ["tb-fit-1", "tb-fit-2", "tb-fit-3"];

function fitTopBar() {
  const bar = document.querySelector(".top-bar");
  const left = bar && bar.querySelector(".top-left");
  if (!left) return;
  bar.classList.remove(...SHELL_TOP_BAR_FIT_STEPS);
  for (const step of SHELL_TOP_BAR_FIT_STEPS) {
    if (left.scrollWidth <= left.clientWidth) return;
    bar.classList.add(step);
  }
}

function wireShell() {
  window.addEventListener("resize", fitTopBar);
  document.querySelectorAll(".rail-btn[data-tab]").forEach((b) =>
    b.addEventListener("click", () => switchTab(b.dataset.tab)));
  const windowCall = (id, action) => {
    const button = $(id);
    if (button) button.addEventListener("click", () => appWindow && appWindow[action]().catch(() => {}));
  };
  windowCall("win-min", "minimize");
  windowCall("win-max", "toggleMaximize");
  windowCall("win-close", "close");
}
