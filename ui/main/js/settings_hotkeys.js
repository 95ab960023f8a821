// Settings "Capture Hotkeys" and the overlay card: clip slots, chord recording, the
// clip-saved chime and the overlay switches. Plain page-global functions; the page's
// single thread.
// Prefix: hotkey.
// Provides: chordTarget, syncHotkeySettingsUI, wireHotkeySettings.

const HOTKEY_CLIP_DURATION_OPTIONS = [
  [15, "15 seconds"], [30, "30 seconds"], [60, "60 seconds"], [90, "90 seconds"], [120, "2 minutes"], [180, "3 minutes"],
];

const HOTKEY_CLIP_SLOT_PRESETS = [
  { chord: { alt: true, ctrl: false, shift: false, code: "F10" }, duration_secs: 30 },
  { chord: { alt: false, ctrl: false, shift: true, code: "KeyM" }, duration_secs: 120 },
  { chord: { alt: true, ctrl: false, shift: false, code: "F8" }, duration_secs: 180 },
];

// The chord being recorded: null, or {button, slot} (the clip slot object itself) or
// {button, toggle: "toggle_recording" | "toggle_overlay"}.
let chordTarget = null;

function hotkeyPushSettings() {
  return pushChained("update_hotkey_settings", { settings: state.hotkeys });
}

// The buffer must hold the longest clip slot; a running buffer takes the change live.
async function hotkeyPushBufferForSlots() {
  await pushProfileConfigs();
  if (bufferOnly()) await pushChained("update_replay_config", { config: buildClipConfig() }).catch(() => {});
}

function hotkeyRaiseBufferTo(secs) {
  if (secs > state.clipProfile.bufferSecs) state.clipProfile.bufferSecs = clampStep(secs, 30, 180, 5);
}

function hotkeySlotRow(slot, index, count) {
  const row = makeEl("div", "hotkey-row");
  const text = makeEl("div", "hotkey-text");
  text.appendChild(makeEl("div", "hotkey-title", count === 1 ? "Save Instant Clip" : "Clip Keybind " + (index + 1)));
  text.appendChild(makeEl("div", "hotkey-sub", "Save the previous " + fmtDurTag(slot.duration_secs) + " of gameplay"));
  const chord = makeEl("button", "btn-glass hotkey-chord", chordText(slot.chord));
  chord.id = "hk-slot-" + index;
  chord.addEventListener("click", () => hotkeyStartChordRecording({ slot }, chord));
  const options = HOTKEY_CLIP_DURATION_OPTIONS.map(([v, t]) => [String(v), t]);
  if (!options.some(([v]) => v === String(slot.duration_secs))) options.push([String(slot.duration_secs), slot.duration_secs + " seconds"]);
  const length = makeEl("select", "glass-select hotkey-length");
  length.id = "hk-len-" + index;
  length.setAttribute("aria-label", (count === 1 ? "Save Instant Clip" : "Clip Keybind " + (index + 1)) + " length");
  fillSelect(length, options, String(slot.duration_secs));
  length.addEventListener("change", () => hotkeySetSlotDuration(index, Number(length.value)));
  row.append(text, chord, length);
  if (count >= 2) {
    const remove = makeEl("button", "btn-glass compact danger", "✕");
    remove.title = "Remove hotkey slot";
    remove.addEventListener("click", () => hotkeyRemoveSlot(index));
    row.appendChild(remove);
  }
  return row;
}

function hotkeyRenderSettings() {
  const list = $("hk-slots");
  const slots = state.hotkeys.clip_bindings.slice(0, 3);
  if (list) list.replaceChildren(...slots.map((s, i) => hotkeySlotRow(s, i, slots.length)));
}

function syncHotkeySettingsUI() {
  hotkeyRenderSettings();
  setText("hk-rec-btn", chordText(state.hotkeys.toggle_recording));
  setText("hk-ov-btn", chordText(state.hotkeys.toggle_overlay));
  const add = $("hk-add");
  if (add) add.hidden = state.hotkeys.clip_bindings.length >= 3;
  const checks = { "set-sound": state.soundEnabled, "ov-enabled": state.overlayCfg.enabled, "ov-auto-arm": state.overlayCfg.auto_arm_buffer };
  for (const [id, on] of Object.entries(checks)) if ($(id)) $(id).checked = on;
  markSegment("ov-corner-seg", state.overlayCfg.corner);
}

async function hotkeySetSlotDuration(index, secs) {
  const slot = state.hotkeys.clip_bindings[index];
  if (!slot || !(secs > 0)) return;
  hotkeyStopChordRecording();
  slot.duration_secs = secs;
  await hotkeyCommitSlotLength(secs, "Clip " + (index + 1) + " duration set to " + fmtDurTag(secs));
}

// After a slot's length changed or a slot was added: the buffer holds it, everything is
// stored and pushed, then `okText` (the hotkeys' refusal instead, when they are refused).
async function hotkeyCommitSlotLength(secs, okText) {
  hotkeyRaiseBufferTo(secs);
  savePrefs();
  syncSettingsUI();
  try {
    await hotkeyPushSettings();
  } catch (e) {
    return showToast(errorText(e), true);
  }
  await hotkeyPushBufferForSlots();
  showToast(okText);
}

async function hotkeyRemoveSlot(index) {
  if (state.hotkeys.clip_bindings.length < 2) return;
  hotkeyStopChordRecording();
  state.hotkeys.clip_bindings.splice(index, 1);
  savePrefs();
  syncSettingsUI();
  await toastOutcome(hotkeyPushSettings, "Removed clip hotkey");
}

async function hotkeyAddSlot() {
  const slots = state.hotkeys.clip_bindings;
  if (slots.length >= 3) return showToast("Maximum of 3 clip keybinds reached", true);
  const taken = (p) => slots.some((s) => s.chord.code === p.chord.code && !!s.chord.alt === p.chord.alt && !!s.chord.shift === p.chord.shift);
  const preset = HOTKEY_CLIP_SLOT_PRESETS.find((p) => !taken(p));
  if (!preset) return;
  hotkeyStopChordRecording();
  slots.push(deepCopy(preset));
  await hotkeyCommitSlotLength(preset.duration_secs, "Added clip hotkey slot");
}

function hotkeyChordOf(target) {
  return target.slot ? target.slot.chord : state.hotkeys[target.toggle];
}

function hotkeyStartChordRecording(target, button) {
  hotkeyStopChordRecording();
  chordTarget = Object.assign({ button }, target);
  button.classList.add("listening");
  button.textContent = "Press keys...";
}

// Ends a recording: its button shows the chord it holds again.
function hotkeyStopChordRecording() {
  const target = chordTarget;
  chordTarget = null;
  document.querySelectorAll(".listening").forEach((b) => b.classList.remove("listening"));
  if (target) target.button.textContent = chordText(hotkeyChordOf(target));
}

const HOTKEY_MODIFIER_KEYS = ["Control", "Shift", "Alt", "Meta", "OS"];

async function hotkeyOnChordKey(e) {
  if (!chordTarget) return;
  e.preventDefault();
  e.stopPropagation();
  if (HOTKEY_MODIFIER_KEYS.includes(e.key)) return;
  const target = chordTarget;
  hotkeyStopChordRecording();
  if (e.key === "Escape") return syncSettingsUI();
  const chord = { alt: e.altKey, ctrl: e.ctrlKey, shift: e.shiftKey, code: e.code };
  if (target.slot) {
    if (!state.hotkeys.clip_bindings.includes(target.slot)) return syncSettingsUI(); // the slot went meanwhile
    target.slot.chord = chord;
  } else {
    state.hotkeys[target.toggle] = chord;
  }
  savePrefs();
  syncSettingsUI();
  await toastOutcome(hotkeyPushSettings, "Updated global hotkey");
}

// Pushes the overlay settings; the back end's refusal is shown, not a success.
async function hotkeySyncOverlayBackendConfig() {
  savePrefs();
  syncSettingsUI();
  if (!invoke) return;
  await toastOutcome(() => pushChained("update_overlay_config", { config: state.overlayCfg }));
}

async function hotkeySetSoundEnabled(on) {
  state.soundEnabled = on;
  savePrefs();
  if (!invoke) return;
  await toastOutcome(() => pushChained("set_clip_sound_enabled", { enabled: on }), on ? "Clip sound enabled" : "Clip sound muted");
}

function wireHotkeySettings() {
  window.addEventListener("keydown", hotkeyOnChordKey, true);
  const on = (id, type, fn) => $(id) && $(id).addEventListener(type, fn);
  on("hk-rec-btn", "click", () => hotkeyStartChordRecording({ toggle: "toggle_recording" }, $("hk-rec-btn")));
  on("hk-ov-btn", "click", () => hotkeyStartChordRecording({ toggle: "toggle_overlay" }, $("hk-ov-btn")));
  on("hk-add", "click", hotkeyAddSlot);
  on("set-sound", "change", () => hotkeySetSoundEnabled($("set-sound").checked));
  on("set-sound-test", "click", () => invoke && engineAction("test_clip_sound", {}));
  on("ov-preview", "click", () => invoke && engineAction("trigger_overlay_preview", { gameName: null }, "Showing in-game overlay"));
  on("ov-enabled", "change", () => { state.overlayCfg.enabled = $("ov-enabled").checked; hotkeySyncOverlayBackendConfig(); });
  on("ov-auto-arm", "change", () => { state.overlayCfg.auto_arm_buffer = $("ov-auto-arm").checked; hotkeySyncOverlayBackendConfig(); });
  onSegment("ov-corner-seg", (v) => { state.overlayCfg.corner = v; hotkeySyncOverlayBackendConfig(); });
}
