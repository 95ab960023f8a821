// The main page's boot: subscriptions, the first drawing, the pushes of the saved
// settings to the back end, and the status timer. Runs once, last of the page's script.

function subscribeEngineEvents() {
  if (!listen) return;
  listen("replay-saved", async () => {
    showToast("Saved clip to Library");
    await callIfPresent("loadClips");
    await pollStatus();
  }).catch(() => {});
  listen("replay-error", (e) => showToast(String(e && e.payload), true)).catch(() => {});
}

function pushSavedSettings() {
  const ignore = () => {};
  pushChained("update_hotkey_settings", { settings: state.hotkeys }).catch(ignore);
  pushChained("update_overlay_config", { config: state.overlayCfg }).catch(ignore);
  pushChained("set_clip_sound_enabled", { enabled: state.soundEnabled }).catch(ignore);
  pushProfileConfigs();
  syncDiscordStatus(true);
  loadCaptureSources();
  loadAudioSources();
  callIfPresent("loadCustomFonts");
  callIfPresent("loadEditorProjects");
}

function bootMainPage() {
  wireShell();
  wireEngineControls();
  wireSettings();
  wireHotkeySettings();
  wireAudioSettings();
  wireAudioMixer();
  wireConnectionsPage();
  wireStageTransform();
  wireSourceDialogs();
  subscribeEngineEvents();
  window.addEventListener("focus", () => pollStatus());
  initGlassDropdowns();
  initGlassColorPicker();
  callIfPresent("renderSceneSources");
  syncSettingsUI();
  if (invoke) pushSavedSettings();
  callIfPresent("loadClips");
  pollStatus();
  setInterval(pollStatus, 1000);
  callIfPresent("bootOrvexSocial");
}

bootMainPage();
