// Engine controls: the configurations sent to the replay engine, the buttons that
// start and stop it, and the once-a-second status poll that draws every status text.
// Plain page-global functions; the page's single thread.
// Prefix: engine.
// Provides: getActiveQualityProfile, buildClipConfig, buildRecordConfig, buildConfig, bufferOnly,
// pushProfileConfigs, saveInstantClip, applyQualitySettings, applyCaptureTargetChange,
// formatWindowProcessOptions, loadCaptureSources, readStatus, pollStatus, drawStatus,
// wireEngineControls.

function getActiveQualityProfile() {
  return state.qualityMode === "recording" ? state.recordProfile : state.clipProfile;
}

function buildClipConfig() {
  return buildReplayConfig(state.clipProfile, state.outputDir, state.sources.windows);
}

function buildRecordConfig() {
  return buildReplayConfig(state.recordProfile, state.outputDir, state.sources.windows, 180);
}

function buildConfig() {
  return buildClipConfig();
}

function bufferOnly() {
  return state.running && !state.recordingActive;
}

function pushProfileConfigs() {
  return pushChained("update_profile_configs", { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() })
    .catch(() => {});
}

// Runs one back-end command: the toast on success, the error text on failure.
function engineAction(command, args, okText) {
  return toastOutcome(() => invoke(command, args), okText);
}

// The engine toggle in flight ("buffer" or "record" while a start runs, "stop" while a stop
// does), else null. A first start opens the encoder and can take seconds: its buttons say
// "Starting...", and every toggle button ignores clicks until the engine has answered.
state.engineToggle = null;
const ENGINE_TOGGLE_BUTTONS = ["top-buffer-toggle", "top-rec-toggle", "obs-btn-buffer", "obs-btn-record"];

async function engineRunToggle(kind, action) {
  if (state.engineToggle) return;
  state.engineToggle = kind;
  engineDrawToggle();
  try {
    await action();
  } finally {
    state.engineToggle = null;
    engineDrawToggle();
    await pollStatus();
  }
}

function engineDrawToggle() {
  const busy = state.engineToggle !== null;
  for (const id of ENGINE_TOGGLE_BUTTONS) {
    const button = $(id);
    if (!button) continue;
    button.disabled = busy;
    button.setAttribute("aria-busy", String(busy));
  }
  engineDrawToggleLabels();
}

function engineToggleReplayBuffer() {
  if (!invoke) return Promise.resolve();
  if (bufferOnly()) return engineRunToggle("stop", () => engineAction("stop_replay_buffer", {}, "Replay buffer stopped"));
  if (state.running) return pollStatus();
  return engineRunToggle("buffer", () =>
    engineAction("start_replay_buffer", { config: buildClipConfig() }, "Replay buffer started"));
}

async function saveInstantClip(secs) {
  if (!invoke) return;
  const given = typeof secs === "number";
  const text = given ? "Saved " + fmtDurTag(secs) + " clip" : "Saved instant replay";
  if (await engineAction("save_instant_replay", { durationSecs: given ? secs : null }, text)) loadClips();
}

function engineToggleDirectRecording() {
  if (!invoke) return Promise.resolve();
  if (state.recordingActive) {
    return engineRunToggle("stop", async () => {
      if (await engineAction("stop_direct_recording", {}, "Recording saved to Library")) loadClips();
    });
  }
  const fps = (FPS_META[state.recordProfile.framerate] || FPS_META.Fps60).label;
  return engineRunToggle("record", () =>
    engineAction("start_direct_recording", { config: buildRecordConfig() }, "Recording started (" + fps + ")"));
}

async function applyQualitySettings() {
  savePrefs();
  syncSettingsUI();
  if (!invoke) return;
  await pushProfileConfigs();
  if (!state.running) {
    showToast(state.qualityMode === "recording" ? "Recording quality profile saved" : "Clips quality profile saved");
    return;
  }
  const config = state.recordingActive ? buildRecordConfig() : buildClipConfig();
  if (await engineAction("update_replay_config", { config }, "Updated live GPU encoder settings")) await pollStatus();
}

async function applyCaptureTargetChange(which, prefix) {
  savePrefs();
  syncSettingsUI();
  if (!invoke) return;
  await pushProfileConfigs();
  const profile = which === "recording" ? state.recordProfile : state.clipProfile;
  const label = summarizeProfileCaptureTarget(profile, true);
  if (bufferOnly() && which === "clips") {
    if (await engineAction("update_replay_config", { config: buildClipConfig() }, "Now clipping: " + label))
      await pollStatus();
  } else if (prefix) {
    showToast(prefix + ": " + label);
  }
}

function formatWindowProcessOptions(windows) {
  const seen = new Map();
  return (windows || []).map((w) => {
    const process = String(w.process_name || "").trim().toLowerCase();
    const base = process || String(w.title || "").slice(0, 28) || "window";
    const count = (seen.get(base) || 0) + 1;
    seen.set(base, count);
    return { title: w.title, processName: base, label: count === 1 ? base : base + " (" + count + ")" };
  });
}

async function loadCaptureSources() {
  if (!invoke) return;
  try {
    const sources = await invoke("list_capture_sources", {});
    state.sources = { monitors: (sources && sources.monitors) || [], windows: (sources && sources.windows) || [] };
  } catch (e) {
    return;
  }
  renderSceneSources();
  updateLiveCaptureFromSources();
  syncCaptureTargetUI();
  syncAudioSettingsUI();
}

function readStatus(s) {
  state.running = !!s.running;
  state.recordingActive = !!s.recording_active;
  state.recordingElapsed = Number(s.recording_elapsed_secs) || 0;
  state.activeEncoder = s.active_encoder || null;
  state.activeCaptureLabel = s.active_capture_label || null;
  state.bufferedSecs = Number(s.buffered_duration_secs) || 0;
}

async function pollStatus() {
  if (!invoke || document.hidden) return;
  let status;
  try {
    status = await invoke("get_replay_status", {});
  } catch (e) {
    return; // the next poll tries again
  }
  readStatus(status || {});
  if (!document.hasFocus()) return; // a game has the focus: no layout, no painting
  drawStatus(status || {});
  if (!performance.getEntriesByName("orvex-status-drawn").length) performance.mark("orvex-status-drawn");
}

const ENGINE_STATUS_TEXTS = {
  idle: { chip: () => "Idle", rec: "Record", buffer: "Start Replay Buffer", record: "Start Recording" },
  buffer: {
    chip: () => "Buffer • " + state.bufferedSecs.toFixed(0) + "s",
    rec: "Record", buffer: "Stop Replay Buffer", record: "Start Recording",
  },
  recording: {
    chip: () => "REC " + fmtShortDur(state.recordingElapsed),
    rec: "Stop", buffer: "Stop Replay Buffer", record: "Stop Recording",
  },
};

function engineMode() {
  return state.recordingActive ? "recording" : state.running ? "buffer" : "idle";
}

// The toggle buttons' labels for the engine's mode; a start in flight keeps its
// "Starting..." labels until the engine has answered.
function engineDrawToggleLabels() {
  const texts = ENGINE_STATUS_TEXTS[engineMode()];
  const starting = state.engineToggle;
  const barTexts = () => [$("top-status-label"), $("top-rec-label")].map((n) => (n ? n.textContent : "")).join("|");
  const barBefore = barTexts();
  setText("top-status-label", starting === "buffer" ? "Starting..." : texts.chip());
  setText("top-rec-label", starting === "record" ? "Starting..." : texts.rec);
  if (barTexts() !== barBefore) fitTopBar(); // a longer chip text may need the title bar to give way
  setText("obs-btn-buffer", starting === "buffer" ? "Starting..." : texts.buffer);
  setText("obs-btn-record", starting === "record" ? "Starting..." : texts.record);
}

function drawStatus(s) {
  const mode = engineMode();
  document.body.classList.toggle("buffer-on", mode === "buffer");
  document.body.classList.toggle("rec-on", mode === "recording");
  engineDrawToggleLabels();
  setText("obs-stat-rec", "REC " + fmtClock(state.recordingElapsed));
  setText("obs-stat-buf", "BUF " + state.bufferedSecs.toFixed(1) + "s");
  setText("obs-stat-frames", Number(s.encoded_frames || 0).toLocaleString() + " frames (" +
    Number(s.dropped_frames || 0) + " dropped)");
  const encoder = state.running ? state.activeEncoder + (state.activeCaptureLabel ? " • " + state.activeCaptureLabel : "") : "Standby";
  setText("obs-stat-enc", encoder);
  const pill = $("conn-gpu-pill");
  if (pill) {
    pill.textContent = state.running ? String(state.activeEncoder) : "Standby";
    pill.classList.toggle("connected", state.running);
  }
  const bar = $("lib-buffer-bar");
  if (bar) bar.style.width = Math.min(100, (state.bufferedSecs / Math.max(1, state.clipProfile.bufferSecs)) * 100) + "%";
  syncLiveBadge(getActiveQualityProfile()); // the rest of the target section follows the settings, not the status
  drawStageTag();
  if (state.activeTab === "connections") updateRpcElapsedClock();
}

function wireEngineControls() {
  const on = (id, fn) => {
    const node = $(id);
    if (node) node.addEventListener("click", fn);
  };
  on("top-buffer-toggle", engineToggleReplayBuffer);
  on("top-rec-toggle", engineToggleDirectRecording);
  on("top-preview-overlay", () => invoke && engineAction("trigger_overlay_preview", { gameName: null }));
  on("obs-btn-buffer", engineToggleReplayBuffer);
  on("obs-btn-clip", () => {
    const slot = state.hotkeys.clip_bindings[0];
    saveInstantClip(slot ? slot.duration_secs : null);
  });
  on("obs-btn-record", engineToggleDirectRecording);
  on("obs-btn-settings", () => switchTab("settings"));
}
