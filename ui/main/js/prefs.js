// The main page's saved preferences ("replay_prefs_v3" with its migrations from older
// documents), the clip library's two small documents, and the page-wide `state` built
// from them. Plain page-global values; the page's single thread.
// Provides: PREFS_KEY, FAVS_KEY, SHARED_LINKS_KEY, DEFAULT_HOTKEYS, OVERLAY_CORNERS, deepCopy,
// readStored, isChord, cleanChord, isClipSlot, normalizeHotkeys, normalizeOverlayConfig,
// normalizeDiscordConfig, firstSet, legacyResolution, buildClipProfile, buildRecordProfile,
// storedPrefs, legacyDiscordToken, forgetLegacyDiscordToken, state, writeStored, savePrefs,
// saveFavs, saveSharedLinks.

const PREFS_KEY = "replay_prefs_v3";
const FAVS_KEY = "replay_favs_v2";
const SHARED_LINKS_KEY = "replay_shared_links_v1";

const DEFAULT_HOTKEYS = {
  clip_bindings: [
    { chord: { alt: true, ctrl: false, shift: false, code: "F10" }, duration_secs: 30 },
    { chord: { alt: false, ctrl: false, shift: true, code: "KeyM" }, duration_secs: 120 },
  ],
  toggle_recording: { alt: true, ctrl: false, shift: false, code: "F9" },
  toggle_overlay: { alt: false, ctrl: false, shift: true, code: "Backquote" },
};

const OVERLAY_CORNERS = ["TopRight", "TopLeft", "BottomRight"];

function deepCopy(value) {
  return JSON.parse(JSON.stringify(value));
}

// A stored document, or null when it is missing, unreadable or of the wrong JSON type.
function readStored(key, isWanted) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return isWanted(value) ? value : null;
  } catch (e) {
    return null;
  }
}

function isChord(chord) {
  return isObject(chord) && typeof chord.code === "string" && chord.code !== "" &&
    ["alt", "ctrl", "shift"].every((k) => chord[k] === undefined || typeof chord[k] === "boolean");
}

function cleanChord(chord) {
  return { alt: !!chord.alt, ctrl: !!chord.ctrl, shift: !!chord.shift, code: chord.code };
}

function isClipSlot(slot) {
  return isObject(slot) && isChord(slot.chord) && Number.isInteger(slot.duration_secs) && slot.duration_secs > 0;
}

// Malformed slots and chords are dropped (the back end would refuse the whole record).
function normalizeHotkeys(stored) {
  const slots = isObject(stored) && Array.isArray(stored.clip_bindings) ? stored.clip_bindings.filter(isClipSlot) : [];
  if (slots.length === 0) return deepCopy(DEFAULT_HOTKEYS);
  const chordOr = (chord, fallback) => (isChord(chord) ? cleanChord(chord) : deepCopy(fallback));
  return {
    clip_bindings: slots.slice(0, 3).map((s) => ({ chord: cleanChord(s.chord), duration_secs: s.duration_secs })),
    toggle_recording: chordOr(stored.toggle_recording, DEFAULT_HOTKEYS.toggle_recording),
    toggle_overlay: chordOr(stored.toggle_overlay, DEFAULT_HOTKEYS.toggle_overlay),
  };
}

// Key by key, so a damaged document still reaches the back end in a form it takes.
function normalizeOverlayConfig(stored) {
  const o = isObject(stored) ? stored : {};
  const secs = o.toast_duration_secs;
  return {
    enabled: typeof o.enabled === "boolean" ? o.enabled : true,
    auto_arm_buffer: typeof o.auto_arm_buffer === "boolean" ? o.auto_arm_buffer : true,
    corner: OVERLAY_CORNERS.includes(o.corner) ? o.corner : "TopRight",
    toast_duration_secs: Number.isInteger(secs) && secs >= 0 ? secs : 6,
  };
}

// The access token stays in the back end: the page's copy always holds an empty one and
// `signed_in` instead, which the back end reports (an older stored token counts too).
function normalizeDiscordConfig(stored) {
  const d = isObject(stored) ? stored : {};
  const flag = (key) => d[key] !== false;
  return {
    enabled: flag("enabled"),
    client_id: typeof d.client_id === "string" ? d.client_id : "",
    access_token: "",
    oauth_user: isObject(d.oauth_user) ? d.oauth_user : null,
    rpc_enabled: flag("rpc_enabled"),
    rpc_show_game: flag("rpc_show_game"),
    rpc_show_specs: flag("rpc_show_specs"),
    rpc_show_elapsed: flag("rpc_show_elapsed"),
    rpc_show_idle: flag("rpc_show_idle"),
    squad: [],
    signed_in: d.signed_in === true || (typeof d.access_token === "string" && d.access_token.trim() !== ""),
  };
}

// The first value that is present and not empty (0 and "" fall through too).
function firstSet(...values) {
  return values.find((v) => v !== undefined && v !== null && v !== "" && v !== 0);
}

function legacyResolution(prefs) {
  return prefs.userChoseRes === true ? firstSet(prefs.resolution, "Native") : "Native";
}

function buildClipProfile(prefs) {
  const p = isObject(prefs.clipProfile) ? prefs.clipProfile : {};
  return Object.assign(normalizeCaptureTargetConfig(p, prefs.target), {
    resolution: firstSet(p.resolution, legacyResolution(prefs)),
    framerate: firstSet(p.framerate, prefs.framerate, "Fps60"),
    bitrateMbps: clampStep(firstSet(p.bitrateMbps, prefs.bitrateMbps, 20), 5, 50, 1) || 20,
    bufferSecs: clampStep(firstSet(p.bufferSecs, prefs.bufferSecs, 120), 30, 180, 5) || 120,
    encoder: firstSet(p.encoder, prefs.encoder, "AutoHardware"),
    audio: normalizeAudioConfig(p.audio),
  });
}

function buildRecordProfile(prefs) {
  const clip = isObject(prefs.clipProfile) ? prefs.clipProfile : {};
  const p = isObject(prefs.recordProfile) ? prefs.recordProfile : {};
  const targetSource = isObject(prefs.recordProfile) ? prefs.recordProfile : prefs.clipProfile;
  return Object.assign(normalizeCaptureTargetConfig(targetSource, prefs.target), {
    resolution: firstSet(p.resolution, clip.resolution, legacyResolution(prefs)),
    framerate: firstSet(p.framerate, prefs.framerate, "Fps60"),
    bitrateMbps: clampStep(firstSet(p.bitrateMbps, prefs.bitrateMbps, 25), 5, 50, 1) || 25,
    encoder: firstSet(p.encoder, prefs.encoder, "AutoHardware"),
    audio: normalizeAudioConfig(p.audio !== undefined ? p.audio : clip.audio),
  });
}

const storedPrefs = readStored(PREFS_KEY, isObject) || {};
// A token an older version kept in the page: handed to the back end once, then dropped.
let legacyDiscordToken =
  isObject(storedPrefs.discordCfg) && typeof storedPrefs.discordCfg.access_token === "string"
    ? storedPrefs.discordCfg.access_token
    : "";

// Drops that token once the back end holds it.
function forgetLegacyDiscordToken() {
  legacyDiscordToken = "";
}

const state = {
  activeTab: "social",
  running: false,
  recordingActive: false,
  recordingElapsed: 0,
  activeEncoder: null,
  activeCaptureLabel: null,
  bufferedSecs: 0,
  qualityMode: "clips",
  audioChannelFilter: "all",
  clipProfile: buildClipProfile(storedPrefs),
  recordProfile: buildRecordProfile(storedPrefs),
  userChoseRes: storedPrefs.userChoseRes === true,
  target: isObject(storedPrefs.target) ? storedPrefs.target : { type: "PrimaryMonitor" },
  targetLabel: typeof storedPrefs.targetLabel === "string" ? storedPrefs.targetLabel : "Primary Monitor",
  outputDir: typeof storedPrefs.outputDir === "string" ? storedPrefs.outputDir : "",
  soundEnabled: storedPrefs.soundEnabled !== false,
  hotkeys: normalizeHotkeys(storedPrefs.hotkeys),
  overlayCfg: normalizeOverlayConfig(storedPrefs.overlayCfg),
  discordCfg: normalizeDiscordConfig(storedPrefs.discordCfg),
  discordStatus: null,
  discordLoginBusy: false,
  discordLoginError: null, // a failed login's {text, basis} while its error line stays
  clips: [],
  totalDiskBytes: 0,
  folderPath: "",
  favorites: new Set(readStored(FAVS_KEY, Array.isArray) || []),
  sharedLinks: readStored(SHARED_LINKS_KEY, isObject) || {},
  uploadingPaths: new Set(),
  skipDeleteClipConfirm: storedPrefs.skipDeleteClipConfirm === true,
  skipDeleteSourceConfirm: storedPrefs.skipDeleteSourceConfirm === true,
  sources: { monitors: [], windows: [] },
  audioSources: { outputs: [], inputs: [], apps: [] },
  customFonts: [],
  sceneSources: Array.isArray(storedPrefs.sceneSources) ? storedPrefs.sceneSources : [],
  selectedSourceId: firstSet(storedPrefs.selectedSourceId, "src_default_display"),
};

// Writes a document; a full or refused storage shows an error instead of failing silently.
function writeStored(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch (e) {
    showToast("Could not save settings: " + ((e && e.name) || "storage error"), true);
    return false;
  }
}

function savePrefs() {
  const clip = state.clipProfile;
  return writeStored(PREFS_KEY, {
    clipProfile: clip,
    recordProfile: state.recordProfile,
    resolution: clip.resolution,
    userChoseRes: state.userChoseRes,
    framerate: clip.framerate,
    bitrateMbps: clip.bitrateMbps,
    bufferSecs: clip.bufferSecs,
    encoder: clip.encoder,
    target: state.target,
    targetLabel: state.targetLabel,
    outputDir: state.outputDir,
    soundEnabled: state.soundEnabled,
    hotkeys: state.hotkeys,
    overlayCfg: state.overlayCfg,
    discordCfg: state.discordCfg,
    sceneSources: state.sceneSources,
    selectedSourceId: state.selectedSourceId,
    skipDeleteClipConfirm: state.skipDeleteClipConfirm,
    skipDeleteSourceConfirm: state.skipDeleteSourceConfirm,
  });
}

function saveFavs() {
  return writeStored(FAVS_KEY, Array.from(state.favorites));
}

function saveSharedLinks() {
  return writeStored(SHARED_LINKS_KEY, state.sharedLinks);
}
