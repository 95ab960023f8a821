// The controls of "Capture & Quality", "PC Storage" and the settings side bar. Plain
// page-global functions; the page's single thread.
// Prefix: quality.
// Provides: onSegment, setQualityMode, wireSlider, wireSettings.

function qualityWhich() {
  return state.qualityMode === "recording" ? "recording" : "clips";
}

function qualityTargetPrefix(kind) {
  return (state.qualityMode === "recording" ? "Recording " : "Clip ") + kind;
}

function onSegment(id, fn) {
  const seg = $(id);
  if (!seg) return;
  seg.addEventListener("click", (e) => {
    const button = e.target.closest("button[data-value]");
    if (button && seg.contains(button)) fn(button.dataset.value);
  });
}

function setQualityMode(mode) {
  state.qualityMode = mode === "recording" ? "recording" : "clips";
  syncSettingsUI();
}

function qualityChooseCaptureMode(mode) {
  const profile = getActiveQualityProfile();
  profile.captureMode = mode;
  const first = formatWindowProcessOptions(state.sources.windows)[0];
  if (mode === "specific_window" && !profile.windowTitle && first) {
    profile.windowTitle = first.title;
    profile.windowLabel = first.label;
  }
  applyCaptureTargetChange(qualityWhich(), qualityTargetPrefix("target"));
}

function qualityWireCaptureTarget() {
  onSegment("set-mode-seg", qualityChooseCaptureMode);
  const monitor = $("set-monitor");
  if (monitor) monitor.addEventListener("change", () => {
    getActiveQualityProfile().monitorIndex = monitor.value === "primary" ? -1 : Number(monitor.value);
    applyCaptureTargetChange(qualityWhich(), qualityTargetPrefix("display"));
  });
  const windowList = $("set-window");
  if (windowList) windowList.addEventListener("change", () => {
    const profile = getActiveQualityProfile();
    const choice = formatWindowProcessOptions(state.sources.windows).find((c) => c.title === windowList.value);
    const option = windowList.selectedOptions[0];
    profile.windowTitle = windowList.value;
    profile.windowLabel = choice ? choice.label : option ? option.textContent : "";
    applyCaptureTargetChange(qualityWhich(), qualityTargetPrefix("window"));
  });
  const refresh = $("set-window-refresh");
  if (refresh) refresh.addEventListener("click", async () => {
    await loadCaptureSources();
    showToast("Refreshed windows (" + state.sources.windows.length + " found)");
  });
}

// A range slider: `live` while dragging, `done` once released.
function wireSlider(id, live, done) {
  const input = $(id);
  if (!input) return;
  input.addEventListener("input", () => {
    sliderFill(input);
    live(Number(input.value));
  });
  if (done) input.addEventListener("change", () => done(Number(input.value)));
}

function qualityWireValues() {
  onSegment("set-enc-seg", (v) => { getActiveQualityProfile().encoder = v; syncSettingsUI(); });
  onSegment("set-res-seg", (v) => {
    getActiveQualityProfile().resolution = v;
    state.userChoseRes = true;
    syncSettingsUI();
  });
  onSegment("set-fps-seg", (v) => { getActiveQualityProfile().framerate = v; syncSettingsUI(); });
  wireSlider("set-bitrate", (v) => { getActiveQualityProfile().bitrateMbps = clampStep(v, 5, 50, 1); syncQualitySection(); });
  wireSlider("set-buffer", (v) => { state.clipProfile.bufferSecs = clampStep(v, 30, 180, 5); syncQualitySection(); });
  const apply = $("set-apply-quality");
  if (apply) apply.addEventListener("click", applyQualitySettings);
  const audio = $("set-configure-audio");
  if (audio) audio.addEventListener("click", () => {
    loadAudioSources();
    switchSettingsSection("audio");
    syncAudioSettingsUI();
  });
}

function qualityWireQuickTarget() {
  const quick = $("obs-clip-target-quick");
  if (!quick) return;
  quick.addEventListener("change", async () => {
    const profile = state.clipProfile;
    profile.captureMode = quick.value;
    if (quick.value === "specific_window" && !profile.windowTitle) {
      const first = formatWindowProcessOptions(state.sources.windows)[0];
      if (!first) {
        await loadCaptureSources();
        state.qualityMode = "clips";
        switchTab("settings");
        switchSettingsSection("quality");
        syncSettingsUI();
        showToast("Pick a target window in Capture & Quality");
        return;
      }
      profile.windowTitle = first.title;
      profile.windowLabel = first.label;
    }
    applyCaptureTargetChange("clips", "Clip target");
  });
}

// Why the back end would refuse the clips folder `folder` (trimmed), or "" when it takes it:
// a folder without a root would be taken from the program's working directory; an empty
// one stands for the default folder.
function qualityFolderError(folder) {
  return folder && !folder.startsWith("/") ? "Invalid clips folder \"" + folder + "\": must be a full path starting with /" : "";
}

function qualityWireStorage() {
  const field = $("set-output-dir");
  const reveal = $("set-open-dir");
  if (reveal) reveal.addEventListener("click", () => {
    const path = field ? field.value.trim() : "";
    if (invoke) engineAction("reveal_in_explorer", { path: path || null });
  });
  const save = $("set-save-dir");
  if (save) save.addEventListener("click", async () => {
    const folder = field ? field.value.trim() : "";
    const refused = qualityFolderError(folder);
    setText("set-output-dir-error", refused);
    setShown("set-output-dir-error", !!refused);
    if (refused) {
      if (field) field.value = state.outputDir;
      showToast(refused, true);
      return;
    }
    state.outputDir = folder;
    savePrefs();
    await applyQualitySettings();
    loadClips();
  });
}

function wireSettings() {
  document.querySelectorAll(".settings-nav-btn[data-sec]").forEach((b) =>
    b.addEventListener("click", () => switchSettingsSection(b.dataset.sec)));
  const filter = $("settings-filter");
  if (filter) filter.addEventListener("input", () => filterSettings(filter.value));
  const mode = $("set-quality-mode");
  if (mode) mode.addEventListener("change", () => setQualityMode(mode.value));
  $("qp-clips") && $("qp-clips").addEventListener("click", () => setQualityMode("clips"));
  $("qp-rec") && $("qp-rec").addEventListener("click", () => setQualityMode("recording"));
  qualityWireCaptureTarget();
  qualityWireValues();
  qualityWireQuickTarget();
  qualityWireStorage();
}
