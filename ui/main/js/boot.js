// The main page's boot: wires every part of the page, subscriptions, the first drawing, the pushes of the saved
// settings to the back end, and the status timer. Runs once, last of the page's script.
// Prefix: boot.

function bootSubscribeEngineEvents() {
  if (!listen) return;
  listen("replay-saved", async () => {
    showToast("Saved clip to Library");
    await loadClips();
    await pollStatus();
  }).catch(() => {});
  listen("replay-error", (e) => showToast(String(e && e.payload), true)).catch(() => {});
}

function bootPushSavedSettings() {
  const ignore = () => {};
  pushChained("update_hotkey_settings", { settings: state.hotkeys }).catch(ignore);
  pushChained("update_overlay_config", { config: state.overlayCfg }).catch(ignore);
  pushChained("set_clip_sound_enabled", { enabled: state.soundEnabled }).catch(ignore);
  pushProfileConfigs();
  syncDiscordStatus(true);
  loadCaptureSources();
  loadAudioSources();
  loadCustomFonts();
  loadEditorProjects();
}

function bootMainPage() {
  wireLibrary();
  wirePlayer();
  wireDeleteConfirm();
  wireSocialFeed();
  wireSocialProfile();
  wireCustomFonts();
  wireSceneDock();
  wireEditorProjects();
  wireEditorWorkspace();
  wireEditorTransport();
  wireEditorDrawer();
  wireEditorExport();
  wireShell();
  wireEngineControls();
  wireSettings();
  wireHotkeySettings();
  wireAudioSettings();
  wireAudioMixer();
  wireConnectionsPage();
  wireStageTransform();
  wireSourceDialogs();
  bootSubscribeEngineEvents();
  window.addEventListener("focus", () => pollStatus());
  wireGlassDropdowns();
  wireGlassColorPicker();
  renderSceneSources();
  syncSettingsUI();
  if (invoke) bootPushSavedSettings();
  loadClips();
  pollStatus();
  setInterval(pollStatus, 1000);
  wireSocialAccount();
}

bootMainPage();
