// The Recorder tab's Audio Mixer dock: one channel per audio scene source with its volume
// fader, mute button and level meter (renderAudioMixer), the meter loop fed by the back
// end's peak levels (startAudioMeterLoop), and the level texts (volPercentToDbLabel,
// mixerLinearPeakToMeterPct, mixerDescribeAudioTargetShort). Volumes and mutes belong to the scene;
// they never reach the recording.
// Needs: the scene (state.sceneSources, AUDIO_SOURCE_TYPES, findSceneSource, selectSceneSource, makeSourceTypeIcon,
// cloneSceneSnapshot, pushSceneUndo, pushSceneSnapshot, renderSceneSources,
// openSourceContextMenu), the dialogs (openSourcePropsModal, openAddSourceModal),
// loadCaptureSources, loadAudioSources, sliderFill, sleep and stageWindowIdle.
// Its state is `state.mixer`. Plain page-global functions; the page's single thread.
// Prefix: mixer.
// Provides: volPercentToDbLabel, renderAudioMixer, wireAudioMixer, startAudioMeterLoop.

state.mixer = {
  audioMeterLoopActive: false,
  mixerPeakHold: new Map(), // source id -> { value: held percent, until: time it is held to }
  fader: null, // { id, snapshot }: the undo step of the fader gesture under way
};

const MIXER_PASS_GAP_MS = 65;
const MIXER_NO_AUDIO_MS = 350;
const MIXER_HOLD_MS = 900;
const MIXER_FALL_PER_PASS = 3.2;
const MIXER_CLIP_PCT = 94;

function volPercentToDbLabel(volume, muted) {
  const v = Number(volume);
  if (muted || !(v > 0)) return "-∞ dB";
  const gain = 20 * Math.log10(v / 100);
  return gain >= -0.05 ? "0.0 dB" : gain.toFixed(1) + " dB";
}

function mixerLinearPeakToMeterPct(peak) {
  const p = Number(peak);
  if (!(p > 0.0008)) return 0;
  const db = 20 * Math.log10(Math.min(1, p));
  return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
}

function mixerDefaultDeviceName(list) {
  const device = (list || []).find((d) => d.is_default);
  return device && device.name ? String(device.name) : "";
}

function mixerDescribeAudioTargetShort(src) {
  const c = isObject(src.config) ? src.config : {};
  if (src.type === "app_audio")
    return String(c.appDisplayName || String(c.appProcess || "").replace(/\.exe$/i, "") || "Select Program");
  if (c.deviceId && c.deviceId !== "default" && c.deviceName) return String(c.deviceName);
  if (src.type === "audio_input") return mixerDefaultDeviceName(state.audioSources.inputs) || "Default Mic";
  return mixerDefaultDeviceName(state.audioSources.outputs) || "Default Output";
}

function mixerIsAudio(src) {
  return AUDIO_SOURCE_TYPES.includes(src.type);
}

// Fills in a missing volume or mute flag (stored in the source) and reads the channel.
function mixerChannelState(src) {
  if (!isObject(src.config)) src.config = {};
  const c = src.config;
  if (typeof c.volume !== "number") c.volume = 100;
  if (typeof c.muted !== "boolean") c.muted = false;
  const volume = Math.min(100, Math.max(0, Math.round(c.volume)));
  return { muted: c.muted || !src.visible, volume: Number.isFinite(volume) ? volume : 100 };
}

const MIXER_SVG = "http://www.w3.org/2000/svg";
const MIXER_SPEAKER = "M4 9v6h4l5 4V5L8 9H4z";
const MIXER_WAVES = "M16 8.5a5 5 0 0 1 0 7M18.5 6a8.5 8.5 0 0 1 0 12";
const MIXER_STRUCK = "M16 9l6 6M22 9l-6 6";

function mixerSpeakerIcon(muted) {
  const svg = document.createElementNS(MIXER_SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "mixer-icon-svg");
  for (const d of [MIXER_SPEAKER, muted ? MIXER_STRUCK : MIXER_WAVES]) {
    const path = document.createElementNS(MIXER_SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

function mixerFindChannel(id) {
  const list = $("obs-mixer-list");
  if (!list) return null;
  for (const row of list.children) if (row.dataset.sourceId === id) return row;
  return null;
}

function mixerSourceOf(row) {
  return findSceneSource(row.dataset.sourceId);
}

// The parts of a channel that follow its volume and mute state.
function mixerShowVolume(row, src) {
  const { muted, volume } = mixerChannelState(src);
  row.classList.toggle("is-muted", muted);
  setText(row.querySelector(".mixer-db"), volPercentToDbLabel(volume, muted));
  const mute = row.querySelector(".mixer-mute");
  mute.title = src.config.muted ? "Unmute" : "Mute";
  mute.replaceChildren(mixerSpeakerIcon(muted));
  const fader = row.querySelector(".mixer-fader");
  if (Number(fader.value) !== volume) fader.value = String(volume);
  sliderFill(fader);
}

// The fader's undo step: taken on a press, or on the first move when none is held (a
// keyboard move has no press), pushed on the change and then let go.
function mixerHoldFaderStep(src) {
  const held = state.mixer.fader;
  if (held && held.id === src.id) return;
  state.mixer.fader = { id: src.id, snapshot: cloneSceneSnapshot("Adjust " + src.name + " volume") };
}

function mixerFaderMoved(row, fader) {
  const src = mixerSourceOf(row);
  if (!src) return;
  mixerHoldFaderStep(src);
  mixerChannelState(src);
  const value = Math.min(100, Math.max(0, Math.round(Number(fader.value)) || 0));
  src.config.volume = value;
  if (value > 0 && src.config.muted) src.config.muted = false;
  mixerShowVolume(row, src);
}

function mixerFaderReleased() {
  const held = state.mixer.fader;
  state.mixer.fader = null;
  if (held) pushSceneSnapshot(held.snapshot);
  savePrefs();
}

function mixerToggleMute(id) {
  const src = findSceneSource(id);
  if (!src) return;
  mixerChannelState(src);
  pushSceneUndo((src.config.muted ? "Unmute " : "Mute ") + src.name);
  if (!src.visible) {
    src.visible = true;
    src.config.muted = false;
  } else {
    src.config.muted = !src.config.muted;
  }
  savePrefs();
  renderSceneSources();
}

function mixerSelect(id) {
  selectSceneSource(id);
  savePrefs();
  renderSceneSources();
}

function mixerButton(className, title, child, onClick) {
  const button = makeEl("button", className);
  button.type = "button";
  button.title = title;
  if (child) button.append(child);
  button.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return button;
}

function mixerChannel(src) {
  const row = makeEl("div", "mixer-channel");
  row.dataset.sourceId = src.id;
  row.classList.toggle("selected", src.id === state.selectedSourceId);
  const target = mixerDescribeAudioTargetShort(src);
  const head = makeEl("div", "mixer-head");
  const icon = makeEl("span", "mixer-type-icon");
  icon.append(makeSourceTypeIcon(src.type));
  const label = makeEl("div", "mixer-label");
  const targetEl = makeEl("span", "mixer-target", target);
  targetEl.title = target;
  label.append(makeEl("span", "mixer-name", src.name), targetEl);
  head.append(icon, label, makeEl("span", "mixer-db"));
  const meter = makeEl("div", "mixer-meter");
  meter.append(makeEl("div", "mixer-meter-fill"), makeEl("div", "mixer-peak"));
  const fader = makeEl("input", "mixer-fader");
  Object.assign(fader, { type: "range", min: "0", max: "100", step: "1" });
  fader.setAttribute("aria-label", src.name + " volume");
  fader.addEventListener("pointerdown", () => {
    const s = mixerSourceOf(row);
    if (s) mixerHoldFaderStep(s);
  });
  fader.addEventListener("input", () => mixerFaderMoved(row, fader));
  fader.addEventListener("change", mixerFaderReleased);
  const controls = makeEl("div", "mixer-controls");
  const id = src.id;
  controls.append(fader,
    mixerButton("mixer-mute", "", null, () => mixerToggleMute(id)),
    mixerButton("mixer-props", "Audio Properties", document.createTextNode("⚙"), () => {
      const s = findSceneSource(id);
      if (s) openSourcePropsModal(s.type, s.id);
    }));
  row.append(head, meter, controls);
  row.addEventListener("click", (e) => {
    if (!e.target.closest(".mixer-fader, button")) mixerSelect(id);
  });
  row.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    openSourceContextMenu(e.clientX, e.clientY, id);
  });
  mixerShowVolume(row, src);
  return row;
}

function mixerEmptyNote() {
  const note = makeEl("div", "mixer-empty");
  const line = makeEl("div", "", "Click ");
  line.append(makeEl("b", "", "＋"), " to add Mic, Desktop Audio, or Program Audio.");
  note.append(makeEl("div", "", "No audio channels active."), line);
  return note;
}

function renderAudioMixer() {
  const list = $("obs-mixer-list");
  if (!list) return;
  const channels = state.sceneSources.filter(mixerIsAudio);
  if (channels.length === 0) return list.replaceChildren(mixerEmptyNote());
  list.replaceChildren(...channels.map(mixerChannel));
  // The meters keep their last reading across a redraw.
  const now = performance.now();
  for (const src of channels) {
    const reading = mixerChannelState(src).muted ? 0 : mixerReadingOf(src);
    mixerShowPeak(mixerFindChannel(src.id), src, reading, now, false);
  }
}

function wireAudioMixer() {
  const refresh = $("obs-mixer-refresh-btn");
  if (refresh) refresh.addEventListener("click", () => {
    loadCaptureSources();
    loadAudioSources(true);
  });
  const add = $("obs-mixer-add-btn");
  if (add) add.addEventListener("click", () => openAddSourceModal("audio"));
}

function mixerLevelOf(map, key) {
  const level = isObject(map) && key ? Number(map[key]) : NaN;
  return Number.isFinite(level) ? level : null;
}

// The raw peak of a channel in a level record, before its volume.
function mixerRawPeak(src, levels) {
  const c = src.config;
  if (src.type === "app_audio") return mixerLevelOf(levels.apps, String(c.appProcess || "").toLowerCase()) || 0;
  const device = c.deviceId && c.deviceId !== "default" ? mixerLevelOf(levels.devices, c.deviceId) : null;
  if (device !== null) return device;
  return Number(src.type === "audio_input" ? levels.default_input : levels.default_output) || 0;
}

function mixerReadingOf(src) {
  const held = state.mixer.mixerPeakHold.get(src.id);
  return held ? held.shown : 0;
}

// Draws one channel's meter at `p` percent and moves its peak marker.
function mixerShowPeak(row, src, p, now, advance = true) {
  if (!row) return;
  const { muted } = mixerChannelState(src);
  const holds = state.mixer.mixerPeakHold;
  const hold = holds.get(src.id) || { value: 0, until: 0, shown: 0 };
  holds.set(src.id, hold);
  if (advance) {
    hold.shown = p;
    if (p >= hold.value) {
      hold.value = p;
      hold.until = now + MIXER_HOLD_MS;
    } else if (now > hold.until) {
      hold.value = Math.max(p, hold.value - MIXER_FALL_PER_PASS);
    }
  }
  const fill = row.querySelector(".mixer-meter-fill");
  fill.style.width = p.toFixed(1) + "%";
  fill.classList.toggle("clipping", p > MIXER_CLIP_PCT);
  const marker = row.querySelector(".mixer-peak");
  const visible = hold.value > 1.5 && !muted;
  marker.style.display = visible ? "" : "none";
  if (visible) marker.style.left = "calc(" + Math.min(99, hold.value) + "% - 2px)";
}

// One meter pass over the channels on screen, from a `get_audio_levels` answer.
function mixerShowLevels(levels, now) {
  const record = isObject(levels) ? levels : {};
  for (const src of state.sceneSources) {
    if (!mixerIsAudio(src)) continue;
    const row = mixerFindChannel(src.id);
    if (!row) continue;
    const { muted } = mixerChannelState(src);
    const gain = typeof src.config.volume === "number" ? src.config.volume / 100 : 1;
    mixerShowPeak(row, src, mixerLinearPeakToMeterPct(muted ? 0 : mixerRawPeak(src, record) * gain), now);
  }
}

function mixerWantsMic() {
  return state.sceneSources.some((s) => s.type === "audio_input" && s.visible && !(isObject(s.config) && s.config.muted));
}

async function startAudioMeterLoop() {
  const mixer = state.mixer;
  if (mixer.audioMeterLoopActive || !invoke) return;
  mixer.audioMeterLoopActive = true;
  try {
    while (state.activeTab === "recorder") {
      if (stageWindowIdle()) {
        await sleep(STAGE_IDLE_MS);
        continue;
      }
      if (!state.sceneSources.some(mixerIsAudio)) {
        await sleep(MIXER_NO_AUDIO_MS);
        continue;
      }
      try {
        const levels = await invoke("get_audio_levels", { monitorMic: mixerWantsMic() });
        mixerShowLevels(levels, performance.now());
      } catch (e) {
        // a failed request leaves the meters as they are
      }
      await sleep(MIXER_PASS_GAP_MS);
    }
  } finally {
    mixer.audioMeterLoopActive = false;
  }
}
