// The main window's shell: tab switching and the custom title bar's window buttons.
// Plain page-global functions; the page's single thread.

function setActivityContext(mode, editorProject) {
  if (invoke) invoke("set_discord_activity_context", { mode, editorProject }).catch(() => {});
}

// What opening each tab does, besides showing it.
const TAB_EFFECTS = {
  social: () => callIfPresent("refreshOrvexSocial"),
  library: () => {
    callIfPresent("loadClips");
    setActivityContext("idle", null);
  },
  recorder: () => {
    loadCaptureSources();
    loadAudioSources();
    callIfPresent("renderSceneSources");
    callIfPresent("startObsPreviewLoop");
    callIfPresent("startAudioMeterLoop");
  },
  editor: (opts) => {
    if (opts.openWorkspace) {
      callIfPresent("showEditorWorkspace");
      setActivityContext("editing", (state.edProject && state.edProject.name) || null);
    } else {
      callIfPresent("showEditorHub");
      setActivityContext("idle", null);
    }
  },
  connections: () => {
    callIfPresent("refreshDiscordStatus"); // redraws when the fresh status arrives
    callIfPresent("renderConnectionsUI", state.discordStatus);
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
  const effect = TAB_EFFECTS[tabId];
  if (effect) effect(opts);
}

function wireShell() {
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
