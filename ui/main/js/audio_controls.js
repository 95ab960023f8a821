// The controls of the "Audio" settings section. Plain page-global functions; the page's
// single thread.
// Prefix: audioCtl.
// Provides: wireAudioSettings.

function audioCtlEdited() {
  const profile = getActiveQualityProfile();
  if (!isObject(profile.audio)) profile.audio = defaultAudioConfig();
  return profile.audio;
}

function audioCtlSetChannelEnabled(key, on) {
  audioCtlEdited()[key + "_enabled"] = on;
  syncSettingsUI();
  pushAudioProfilesNow();
}

async function audioCtlApplyPreset() {
  Object.assign(audioCtlEdited(), { desktop_enabled: false, mic_enabled: true, discord_enabled: true, game_enabled: true });
  syncSettingsUI();
  await applyQualitySettings();
  showToast("Set audio to Game + Discord + Mic (Desktop excluded)");
}

// Stores and pushes the profiles; the back end's refusal is shown instead of a success.
async function audioCtlApplySettings() {
  savePrefs();
  syncSettingsUI();
  if (!invoke) return;
  try {
    await pushChained("update_profile_configs", { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
    showToast(state.qualityMode === "recording" ? "Recording audio settings applied" : "Clip audio settings applied");
  } catch (e) {
    showToast(errorText(e), true);
  }
}

function audioCtlWireChannel(c) {
  for (const id of ["aud-chk-" + c.key, "aud-sw-" + c.key]) {
    const box = $(id);
    if (box) box.addEventListener("change", () => audioCtlSetChannelEnabled(c.key, box.checked));
  }
  const source = $("aud-src-" + c.key);
  const sentinel = c.source.endsWith("_process") ? "auto" : "default";
  if (source) source.addEventListener("change", () => {
    audioCtlEdited()[c.source] = source.value || sentinel;
    pushAudioProfilesNow();
  });
  wireSlider("aud-vol-" + c.key, (pct) => {
    audioCtlEdited()[c.key + "_volume"] = Math.min(c.max, Math.max(0, pct)) / 100;
    setText("aud-vol-val-" + c.key, pct + "%");
  }, () => pushAudioProfilesNow());
}

function wireAudioSettings() {
  AUDIO_CHANNELS.forEach(audioCtlWireChannel);
  const on = (id, type, fn) => $(id) && $(id).addEventListener(type, fn);
  on("set-audio-mode", "change", () => setQualityMode($("set-audio-mode").value));
  on("aud-pill-clips", "click", () => setQualityMode("clips"));
  on("aud-pill-rec", "click", () => setQualityMode("recording"));
  on("aud-multi-btn", "click", () => $("aud-multi-menu") && ($("aud-multi-menu").hidden = !$("aud-multi-menu").hidden));
  document.addEventListener("pointerdown", (e) => {
    const wrap = $("aud-multi-wrap");
    if (wrap && !wrap.contains(e.target) && $("aud-multi-menu")) $("aud-multi-menu").hidden = true;
  });
  on("aud-filter", "change", () => { state.audioChannelFilter = $("aud-filter").value; syncAudioSettingsUI(); });
  on("aud-refresh", "click", () => { loadCaptureSources(); loadAudioSources(true); });
  onSegment("aud-bitrate-seg", (v) => {
    audioCtlEdited().bitrate_kbps = Number(v) || 192;
    syncSettingsUI();
    pushAudioProfilesNow();
  });
  on("aud-preset", "click", audioCtlApplyPreset);
  on("aud-apply", "click", audioCtlApplySettings);
}
