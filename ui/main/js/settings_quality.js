// Settings: navigation and search, the "Capture & Quality" and "PC Storage" sections,
// and `syncSettingsUI`, which redraws every setting from `state`. Plain page-global
// functions; the page's single thread.
// Prefix: settings.
// Provides: switchSettingsSection, filterSettings, summarizeProfileCaptureTarget, markSegment,
// sliderFill, fillSelect, profileDescription, syncQualitySection, drawStageTag, syncSettingsUI,
// syncLiveBadge, syncCaptureTargetUI.

const SETTINGS_KEYWORDS = [
  ["hotkeys", "hotkeys shortcut keybind"],
  ["overlay", "overlay discord friends invite squad"],
  ["quality", "quality encoder bitrate resolution fps nvenc amf capture clip target screen monitor window game"],
  ["audio", "audio mic microphone desktop discord game sound volume aac"],
  ["fonts", "font fonts ttf otf woff custom text"],
  ["storage", "storage folder directory disk"],
];

function switchSettingsSection(name) {
  document.querySelectorAll(".settings-nav-btn[data-sec]").forEach((b) => b.classList.toggle("active", b.dataset.sec === name));
  document.querySelectorAll(".settings-sec").forEach((s) => s.classList.toggle("active", s.id === "sec-" + name));
}

function filterSettings(text) {
  const needle = String(text).trim().toLowerCase();
  if (!needle) return;
  const found = SETTINGS_KEYWORDS.find(([, words]) => words.includes(needle));
  if (found) switchSettingsSection(found[0]);
}

function settingsShortLabel(text) {
  const t = String(text || "").trim();
  return t.length > 26 ? t.slice(0, 24) + "…" : t;
}

function summarizeProfileCaptureTarget(profile, verbose) {
  if (profile.captureMode === "active_game") return verbose ? "Active Game (Tabbed Into)" : "Active Game";
  if (profile.captureMode === "specific_window") {
    const label = settingsShortLabel(String(profile.windowLabel || "").trim() || profile.windowTitle);
    if (!label) return verbose ? "Specific Window" : "Window";
    return verbose ? "Window: " + label : label;
  }
  const n = Number(profile.monitorIndex);
  if (n >= 0) return verbose ? "Entire Screen (Monitor " + (n + 1) + ")" : "Monitor " + (n + 1);
  return verbose ? "Entire Screen (Primary Monitor)" : "Entire Screen";
}

function settingsResMeta(value) {
  return RES_META[value] || RES_META.P1080;
}

function settingsFpsMeta(value) {
  return FPS_META[value] || FPS_META.Fps60;
}

function markSegment(id, value) {
  const seg = $(id);
  if (seg) seg.querySelectorAll("button[data-value]").forEach((b) => b.classList.toggle("active", b.dataset.value === String(value)));
}

// A range slider's fill ends where its value is, between its own min and max.
function sliderFill(input) {
  if (!input) return;
  const min = Number(input.min) || 0;
  const max = input.max === "" ? 100 : Number(input.max);
  const fraction = max > min ? (Number(input.value) - min) / (max - min) : 0;
  input.style.setProperty("--fill", Math.max(0, Math.min(1, fraction)) * 100 + "%");
}

// Replaces a select's options: [value, text] pairs; selects `value` when listed.
function fillSelect(select, entries, value) {
  if (!select) return;
  select.replaceChildren(...entries.map(([v, text]) => {
    const option = document.createElement("option");
    option.value = v;
    option.textContent = text;
    return option;
  }));
  select.value = entries.some(([v]) => v === value) ? value : entries.length ? entries[0][0] : "";
}

function settingsProfileSummary(profile) {
  return [summarizeProfileCaptureTarget(profile, false), settingsResMeta(profile.resolution).label,
    settingsFpsMeta(profile.framerate).label, profile.bitrateMbps + " Mbps"].join(" • ");
}

// "Applies to ..." under a profile selector, naming the user's recording chord.
function profileDescription() {
  return state.qualityMode === "recording"
    ? "Applies to manual Start Recording & " + chordText(state.hotkeys.toggle_recording) + " recordings"
    : "Applies to rolling Replay Buffer & instant clip hotkeys";
}

function settingsSyncTopBar() {
  const slots = $("top-clip-slots");
  if (slots) {
    slots.replaceChildren(...state.hotkeys.clip_bindings.slice(0, 3).map((slot) => {
      const button = makeEl("button", "top-btn top-clip-btn");
      button.title = "Save last " + slot.duration_secs + "s clip";
      chordParts(slot.chord).forEach((p) => button.appendChild(makeEl("span", "kbd", p)));
      button.appendChild(makeEl("span", "top-btn-label", "Clip " + fmtDurTag(slot.duration_secs)));
      button.addEventListener("click", () => saveInstantClip(slot.duration_secs));
      return button;
    }));
  }
  for (const [id, chord] of [["top-rec-keys", state.hotkeys.toggle_recording], ["top-ov-keys", state.hotkeys.toggle_overlay]]) {
    const keys = $(id);
    if (keys) keys.replaceChildren(...chordParts(chord).map((p) => makeEl("span", "kbd", p)));
  }
  fitTopBar();
}

function syncQualitySection() {
  const profile = getActiveQualityProfile();
  const recording = state.qualityMode === "recording";
  const mode = $("set-quality-mode");
  if (mode) mode.value = state.qualityMode;
  setText("set-profile-desc", profileDescription());
  setText("qp-clips-val", settingsProfileSummary(state.clipProfile));
  setText("qp-rec-val", settingsProfileSummary(state.recordProfile));
  $("qp-clips") && $("qp-clips").classList.toggle("active", !recording);
  $("qp-rec") && $("qp-rec").classList.toggle("active", recording);
  syncCaptureTargetUI();
  markSegment("set-enc-seg", profile.encoder);
  markSegment("set-res-seg", profile.resolution);
  markSegment("set-fps-seg", profile.framerate);
  setText("set-res-dims", settingsResMeta(profile.resolution).dims);
  setText("set-fps-sub", settingsFpsMeta(profile.framerate).label + " target");
  const bitrate = $("set-bitrate");
  if (bitrate) bitrate.value = profile.bitrateMbps;
  sliderFill(bitrate);
  setText("set-bitrate-val", profile.bitrateMbps + " Mbps");
  const block = $("set-buffer-block");
  if (block) block.hidden = recording;
  const clip = state.clipProfile;
  const buffer = $("set-buffer");
  if (buffer) buffer.value = clip.bufferSecs;
  sliderFill(buffer);
  setText("set-buffer-val", clip.bufferSecs + "s (~" + Math.round((clip.bitrateMbps / 8) * clip.bufferSecs) + " MB)");
}

function drawStageTag() {
  const clip = state.clipProfile;
  const dims = (RES_META[clip.resolution] || RES_META.Native).dims;
  setText("obs-stage-tag", (state.activeCaptureLabel || summarizeProfileCaptureTarget(clip, false)) + " • " + dims);
}

function syncSettingsUI() {
  settingsSyncTopBar();
  syncHotkeySettingsUI();
  renderConnectionsUI(null);
  syncQualitySection();
  const dir = $("set-output-dir");
  if (dir && document.activeElement !== dir) dir.value = state.outputDir;
  setText("set-resolved-dir", state.folderPath || "");
  drawStageTag();
  syncAudioSettingsUI();
}

const SETTINGS_CAPTURE_DESCRIPTIONS = {
  active_game: "Automatically captures the game window you're tabbed into",
  specific_window: "Pins capture to a single specific application or game window",
  entire_screen: "Captures your entire display including desktop, overlays, and all windows",
};

function syncLiveBadge(profile) {
  const badge = $("set-live-badge");
  if (!badge) return;
  const inUse = state.recordingActive ? state.recordProfile : state.clipProfile;
  const show = state.running && !!state.activeCaptureLabel && inUse === profile;
  badge.hidden = !show;
  badge.textContent = show ? "Live: " + state.activeCaptureLabel : "";
  badge.title = show ? state.activeCaptureLabel : "";
}

function settingsSyncTargetLists(profile) {
  const monitors = state.sources.monitors.map((m) => [String(m.index), "Monitor " + (m.index + 1) +
    (m.is_primary ? " (Primary)" : "") + " — " + m.width + "×" + m.height]);
  fillSelect($("set-monitor"), [["primary", "Primary Monitor (Entire Screen)"], ...monitors],
    profile.monitorIndex >= 0 ? String(profile.monitorIndex) : "primary");
  const choices = formatWindowProcessOptions(state.sources.windows);
  const windows = [["", choices.length ? "Select a running app…" : "No capturable windows found"],
    ...choices.map((c) => [c.title, c.label])];
  if (profile.windowTitle && !choices.some((c) => c.title === profile.windowTitle))
    windows.push([profile.windowTitle, String(profile.windowLabel || profile.windowTitle).toLowerCase() + " (Not Running)"]);
  fillSelect($("set-window"), windows, profile.windowTitle);
}

function syncCaptureTargetUI() {
  const profile = getActiveQualityProfile();
  setText("set-target-title", state.qualityMode === "recording" ? "What to Record" : "What to Clip");
  setText("set-target-desc", SETTINGS_CAPTURE_DESCRIPTIONS[profile.captureMode] || SETTINGS_CAPTURE_DESCRIPTIONS.entire_screen);
  syncLiveBadge(profile);
  markSegment("set-mode-seg", profile.captureMode);
  const show = (id, on) => $(id) && ($(id).hidden = !on);
  show("set-monitor-row", profile.captureMode === "entire_screen");
  show("set-window-row", profile.captureMode === "specific_window");
  show("set-game-hint", profile.captureMode === "active_game");
  settingsSyncTargetLists(profile);
  const quick = $("obs-clip-target-quick");
  if (quick) quick.value = state.clipProfile.captureMode;
}
