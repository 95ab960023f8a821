// The capture and quality profile: its tables, its normalisers and the engine
// configuration built from it. Plain page-global functions; the page's single thread.

const RES_META = {
  Native: { label: "Native", dims: "Source Native (Zero-Scale GPU Fast Path)" },
  P720: { label: "720p", dims: "1280 × 720" },
  P1080: { label: "1080p", dims: "1920 × 1080" },
  P1440: { label: "1440p", dims: "2560 × 1440" },
  P4K: { label: "4K", dims: "3840 × 2160" },
};

const FPS_META = {
  Fps30: { num: 30, label: "30 FPS" },
  Fps60: { num: 60, label: "60 FPS" },
  Fps120: { num: 120, label: "120 FPS" },
};

const ENCODERS = ["AutoHardware", "NvidiaNvenc", "AmdAmf"];
const CAPTURE_MODES = ["active_game", "entire_screen", "specific_window"];
const AUDIO_BITRATES = [128, 160, 192];

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A whole number within lo..hi, on the step grid from lo; null when not a number.
function clampStep(value, lo, hi, step) {
  const n = Number(value);
  if (value === null || value === "" || !Number.isFinite(n)) return null;
  const stepped = lo + Math.round((Math.min(hi, Math.max(lo, n)) - lo) / step) * step;
  return Math.min(hi, stepped);
}

function defaultAudioConfig() {
  return {
    desktop_enabled: true, desktop_device_id: "default", desktop_volume: 1.0,
    mic_enabled: true, mic_device_id: "default", mic_volume: 1.0,
    discord_enabled: false, discord_process: "auto", discord_volume: 1.0,
    game_enabled: false, game_process: "auto", game_volume: 1.0,
    bitrate_kbps: 192,
  };
}

const AUDIO_VOLUME_KEYS = ["desktop_volume", "mic_volume", "discord_volume", "game_volume"];

function normalizeAudioConfig(stored) {
  if (!isObject(stored)) return defaultAudioConfig();
  const audio = Object.assign(defaultAudioConfig(), stored);
  for (const key of AUDIO_VOLUME_KEYS) if (typeof stored[key] !== "number") audio[key] = 1.0;
  audio.bitrate_kbps = AUDIO_BITRATES.includes(Number(stored.bitrate_kbps)) ? Number(stored.bitrate_kbps) : 192;
  return audio;
}

function defaultCaptureTargetConfig() {
  return { captureMode: "entire_screen", monitorIndex: -1, windowTitle: "", windowLabel: "" };
}

function normalizeCaptureTargetConfig(profile, legacyTarget) {
  if (isObject(profile) && CAPTURE_MODES.includes(profile.captureMode)) {
    return {
      captureMode: profile.captureMode,
      monitorIndex: typeof profile.monitorIndex === "number" ? profile.monitorIndex : -1,
      windowTitle: typeof profile.windowTitle === "string" ? profile.windowTitle : "",
      windowLabel: typeof profile.windowLabel === "string" ? profile.windowLabel : "",
    };
  }
  const t = isObject(legacyTarget) ? legacyTarget : {};
  const out = defaultCaptureTargetConfig();
  if (t.type === "ActiveGame") out.captureMode = "active_game";
  else if (t.type === "MonitorByIndex" && typeof t.value === "number") out.monitorIndex = t.value;
  else if (t.type === "WindowByTitle" && t.value !== undefined && t.value !== null && t.value !== "") {
    out.captureMode = "specific_window";
    out.windowTitle = out.windowLabel = String(t.value);
  }
  return out;
}

function nullWhen(value, sentinel) {
  return value === undefined || value === null || value === "" || value === sentinel ? null : value;
}

function gain(value) {
  const n = Number(value);
  return Math.min(2, Math.max(0, Number.isFinite(n) ? n : 0));
}

// The four channels: the source key and the page's sentinel for "the default".
const AUDIO_PAYLOAD_CHANNELS = [
  ["desktop", "desktop_device_id", "default"],
  ["mic", "mic_device_id", "default"],
  ["discord", "discord_process", "auto"],
  ["game", "game_process", "auto"],
];

function buildAudioCapturePayload(stored) {
  const a = normalizeAudioConfig(stored);
  const payload = {};
  for (const [channel, source, sentinel] of AUDIO_PAYLOAD_CHANNELS) {
    payload[channel + "_enabled"] = !!a[channel + "_enabled"];
    payload[source] = nullWhen(a[source], sentinel);
    payload[channel + "_volume"] = gain(a[channel + "_volume"]);
  }
  payload.bitrate_kbps = a.bitrate_kbps || 192;
  return payload;
}

// `windows`: the last listed capturable windows (for a window profile without a title).
function resolveProfileCaptureTarget(profile, windows) {
  if (profile.captureMode === "active_game") return { type: "ActiveGame" };
  if (profile.captureMode === "specific_window") {
    const title = String(profile.windowTitle || "").trim() || ((windows || [])[0] || {}).title || "";
    return title ? { type: "WindowByTitle", value: title } : { type: "PrimaryMonitor" };
  }
  const index = Number(profile.monitorIndex);
  return index >= 0 ? { type: "MonitorByIndex", value: index } : { type: "PrimaryMonitor" };
}

// The engine's ReplayConfig of a profile; `bufferSecs` overrides the profile's buffer.
function buildReplayConfig(profile, outputDir, windows, bufferSecs) {
  const dir = String(outputDir || "").trim();
  return {
    resolution: profile.resolution,
    framerate: profile.framerate,
    bitrate_mbps: Number(profile.bitrateMbps),
    buffer_duration_secs: Number(bufferSecs === undefined ? profile.bufferSecs : bufferSecs),
    preferred_encoder: profile.encoder,
    target: resolveProfileCaptureTarget(profile, windows),
    output_directory: dir || null,
    audio: buildAudioCapturePayload(profile.audio),
  };
}
