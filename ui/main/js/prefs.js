// The main page's saved preferences ("replay_prefs_v3" with its migrations from older
// documents), the clip library's two small documents, and the page-wide `state` built
// from them. The document's key, its reading and the capture profiles built from it are
// shared with the overlay (shared/js/saved_prefs.js). Plain page-global values; the
// page's single thread.
// Prefix: prefs.
// Provides: deepCopy, normalizeOverlayConfig, normalizeDiscordConfig, legacyDiscordToken,
// forgetLegacyDiscordToken, state, savePrefs, saveFavs, saveSharedLinks.

const PREFS_FAVS_KEY = "replay_favs_v2";
const PREFS_SHARED_LINKS_KEY = "replay_shared_links_v1";

const PREFS_DEFAULT_HOTKEYS = {
  clip_bindings: [
    { chord: { alt: true, ctrl: false, shift: false, code: "F10" }, duration_secs: 30 },
    { chord: { alt: false, ctrl: false, shift: true, code: "KeyM" }, duration_secs: 120 },
  ],
  toggle_recording: { alt: true, ctrl: false, shift: false, code: "F9" },
  toggle_overlay: { alt: false, ctrl: false, shift: true, code: "Backquote" },
};

const PREFS_OVERLAY_CORNERS = ["TopRight", "TopLeft", "BottomRight"];

function deepCopy(value) {
  return JSON.parse(JSON.stringify(value));
}

function prefsIsChord(chord) {
  return isObject(chord) && typeof chord.code === "string" && chord.code !== "" &&
    ["alt", "ctrl", "shift"].every((k) => chord[k] === undefined || typeof chord[k] === "boolean");
}

function prefsCleanChord(chord) {
  return { alt: !!chord.alt, ctrl: !!chord.ctrl, shift: !!chord.shift, code: chord.code };
}

function prefsIsClipSlot(slot) {
  return isObject(slot) && prefsIsChord(slot.chord) && Number.isInteger(slot.duration_secs) && slot.duration_secs > 0;
}

// Malformed slots and chords are dropped (the back end would refuse the whole record).
function prefsNormalizeHotkeys(stored) {
  const slots = isObject(stored) && Array.isArray(stored.clip_bindings) ? stored.clip_bindings.filter(prefsIsClipSlot) : [];
  if (slots.length === 0) return deepCopy(PREFS_DEFAULT_HOTKEYS);
  const chordOr = (chord, fallback) => (prefsIsChord(chord) ? prefsCleanChord(chord) : deepCopy(fallback));
  return {
    clip_bindings: slots.slice(0, 3).map((s) => ({ chord: prefsCleanChord(s.chord), duration_secs: s.duration_secs })),
    toggle_recording: chordOr(stored.toggle_recording, PREFS_DEFAULT_HOTKEYS.toggle_recording),
    toggle_overlay: chordOr(stored.toggle_overlay, PREFS_DEFAULT_HOTKEYS.toggle_overlay),
  };
}

// Key by key, so a damaged document still reaches the back end in a form it takes.
function normalizeOverlayConfig(stored) {
  const o = isObject(stored) ? stored : {};
  const secs = o.toast_duration_secs;
  return {
    enabled: typeof o.enabled === "boolean" ? o.enabled : true,
    auto_arm_buffer: typeof o.auto_arm_buffer === "boolean" ? o.auto_arm_buffer : true,
    corner: PREFS_OVERLAY_CORNERS.includes(o.corner) ? o.corner : "TopRight",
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

const prefsStored = readStored(PREFS_KEY, isObject) || {};
// A token an older version kept in the page: handed to the back end once, then dropped.
let legacyDiscordToken =
  isObject(prefsStored.discordCfg) && typeof prefsStored.discordCfg.access_token === "string"
    ? prefsStored.discordCfg.access_token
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
  clipProfile: buildClipProfile(prefsStored),
  recordProfile: buildRecordProfile(prefsStored),
  userChoseRes: prefsStored.userChoseRes === true,
  target: isObject(prefsStored.target) ? prefsStored.target : { type: "PrimaryMonitor" },
  targetLabel: typeof prefsStored.targetLabel === "string" ? prefsStored.targetLabel : "Primary Monitor",
  outputDir: typeof prefsStored.outputDir === "string" ? prefsStored.outputDir : "",
  soundEnabled: prefsStored.soundEnabled !== false,
  hotkeys: prefsNormalizeHotkeys(prefsStored.hotkeys),
  overlayCfg: normalizeOverlayConfig(prefsStored.overlayCfg),
  discordCfg: normalizeDiscordConfig(prefsStored.discordCfg),
  discordStatus: null,
  discordLoginBusy: false,
  discordLoginError: null, // a failed login's {text, basis} while its error line stays
  clips: [],
  totalDiskBytes: 0,
  folderPath: "",
  favorites: new Set(readStored(PREFS_FAVS_KEY, Array.isArray) || []),
  sharedLinks: readStored(PREFS_SHARED_LINKS_KEY, isObject) || {},
  uploadingPaths: new Set(),
  skipDeleteClipConfirm: prefsStored.skipDeleteClipConfirm === true,
  skipDeleteSourceConfirm: prefsStored.skipDeleteSourceConfirm === true,
  sources: { monitors: [], windows: [] },
  audioSources: { outputs: [], inputs: [], apps: [] },
  customFonts: [],
  sceneSources: Array.isArray(prefsStored.sceneSources) ? prefsStored.sceneSources : [],
  selectedSourceId: firstSet(prefsStored.selectedSourceId, "src_default_display"),
};

// Writes a document; a full or refused storage shows an error instead of failing silently.
function prefsWriteStored(key, value) {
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
  return prefsWriteStored(PREFS_KEY, {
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
  return prefsWriteStored(PREFS_FAVS_KEY, Array.from(state.favorites));
}

function saveSharedLinks() {
  return prefsWriteStored(PREFS_SHARED_LINKS_KEY, state.sharedLinks);
}
