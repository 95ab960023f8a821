// Settings "Audio": the four capture channels of each profile, their sources, gains and
// the AAC bit rate; and the audio device and program lists they choose from. Plain
// page-global functions; the page's single thread.
// Prefix: audio.
// Provides: summarizeAudioChannels, loadAudioSources, getAllAudioProgramChoices, deviceEntries,
// programEntries, withSavedChoice, syncAudioSettingsUI, pushAudioProfilesNow.

const AUDIO_CHANNELS = [
  { key: "desktop", verbose: "Desktop Audio", short: "Desktop", source: "desktop_device_id", max: 150 },
  { key: "mic", verbose: "Microphone", short: "Mic", source: "mic_device_id", max: 200 },
  { key: "discord", verbose: "Discord", short: "Discord", source: "discord_process", max: 150 },
  { key: "game", verbose: "Game Audio", short: "Game", source: "game_process", max: 150 },
];

const AUDIO_NOTES = [
  [(a) => a.desktop_enabled && (a.discord_enabled || a.game_enabled),
    "Note: Desktop Audio already captures all system sound (games + Discord). Turn off Desktop Audio if you want ONLY Game/Discord without background music."],
  [(a) => !a.desktop_enabled && (a.discord_enabled || a.game_enabled),
    "Isolated app audio active — capturing only your selected channels while excluding background music & browsers."],
  [(a) => !a.desktop_enabled && !a.mic_enabled && !a.discord_enabled && !a.game_enabled,
    "All audio channels are currently off — saved clips will have no audio track."],
  [() => true, "Desktop Audio captures all system output. Uncheck Desktop and enable Game + Discord + Mic to exclude background music."],
];

function summarizeAudioChannels(audio, verbose) {
  const names = AUDIO_CHANNELS.filter((c) => audio[c.key + "_enabled"]).map((c) => (verbose ? c.verbose : c.short));
  return names.length ? names.join(", ") : "Muted (No Audio)";
}

async function loadAudioSources(toast = false) {
  if (!invoke) return;
  try {
    const lists = (await invoke("list_audio_sources", {})) || {};
    state.audioSources = { outputs: lists.outputs || [], inputs: lists.inputs || [], apps: lists.apps || [] };
  } catch (e) {
    return;
  }
  renderAudioMixer();
  syncAudioSettingsUI();
  const n = state.audioSources.apps.length;
  if (toast) showToast("Audio refreshed (" + n + " active audio app" + (n === 1 ? "" : "s") + ")");
}

// Programs to capture: audio sessions first (playing), then processes of listed windows.
function getAllAudioProgramChoices() {
  const choices = new Map();
  for (const app of state.audioSources.apps) {
    const name = String(app.process_name || "");
    if (name && !choices.has(name.toLowerCase()))
      choices.set(name.toLowerCase(), { process_name: name, display_name: app.display_name || name, active: true });
  }
  for (const w of state.sources.windows) {
    const name = String(w.process_name || "");
    if (!name || choices.has(name.toLowerCase())) continue;
    const bare = name.replace(/\.exe$/i, "");
    choices.set(name.toLowerCase(), { process_name: name, display_name: bare.charAt(0).toUpperCase() + bare.slice(1), active: false });
  }
  return Array.from(choices.values()).sort((a, b) =>
    a.active !== b.active ? (a.active ? -1 : 1) : a.display_name.localeCompare(b.display_name));
}

function deviceEntries(devices) {
  return devices.map((d) => [String(d.id), d.name + (d.is_default ? " [Default]" : "")]);
}

function programEntries() {
  return getAllAudioProgramChoices().map((p) => [p.process_name, p.process_name.toLowerCase() + (p.active ? " • Playing" : "")]);
}

// The [value, text] choices with a saved value that none of them holds added under
// `missing(value)`: a target absent now stays a choice rather than being replaced.
function withSavedChoice(choices, saved, missing) {
  if (!saved || choices.some(([v]) => v === saved)) return choices;
  return choices.concat([[saved, missing(saved)]]);
}

// A saved value missing from the list stays selectable (and selected) under `missing`.
function audioFillSourceList(id, first, entries, saved, missing) {
  const value = saved || first[0];
  fillSelect($(id), withSavedChoice([first, ...entries], value, missing), value);
}

function audioSyncSources(audio) {
  audioFillSourceList("aud-src-desktop", ["default", "Default Speakers / Headphones"], deviceEntries(state.audioSources.outputs),
    audio.desktop_device_id, () => "Saved Output Device (Disconnected)");
  audioFillSourceList("aud-src-mic", ["default", "Default Microphone"], deviceEntries(state.audioSources.inputs),
    audio.mic_device_id, () => "Saved Microphone (Disconnected)");
  const notRunning = (v) => String(v).toLowerCase() + " (Not Running)";
  audioFillSourceList("aud-src-discord", ["auto", "Auto-detect Discord (discord.exe / ptb / canary)"], programEntries(),
    audio.discord_process, notRunning);
  audioFillSourceList("aud-src-game", ["auto", "Auto-detect Active Game"], programEntries(), audio.game_process, notRunning);
}

function audioSyncChannelCards(audio) {
  for (const c of AUDIO_CHANNELS) {
    const on = !!audio[c.key + "_enabled"];
    for (const id of ["aud-chk-" + c.key, "aud-sw-" + c.key]) if ($(id)) $(id).checked = on;
    const card = $("aud-card-" + c.key);
    if (card) {
      card.classList.toggle("ch-disabled", !on);
      card.hidden = state.audioChannelFilter !== "all" && state.audioChannelFilter !== c.key;
    }
    const gainValue = audio[c.key + "_volume"];
    const pct = typeof gainValue === "number" ? Math.round(gainValue * 100) : 100;
    if ($("aud-vol-" + c.key)) $("aud-vol-" + c.key).value = pct;
    sliderFill($("aud-vol-" + c.key));
    setText("aud-vol-val-" + c.key, pct + "%");
  }
}

function syncAudioSettingsUI() {
  const profile = getActiveQualityProfile();
  if (!isObject(profile.audio)) profile.audio = defaultAudioConfig();
  const audio = profile.audio;
  setText("set-qual-audio-summary", summarizeAudioChannels(audio, true) + " • " + (audio.bitrate_kbps || 192) + " kbps AAC");
  if ($("set-audio-mode")) $("set-audio-mode").value = state.qualityMode;
  setText("set-audio-desc", profileDescription());
  setText("aud-pill-clips-val", summarizeAudioChannels(state.clipProfile.audio || defaultAudioConfig(), false));
  setText("aud-pill-rec-val", summarizeAudioChannels(state.recordProfile.audio || defaultAudioConfig(), false));
  $("aud-pill-clips") && $("aud-pill-clips").classList.toggle("active", state.qualityMode !== "recording");
  $("aud-pill-rec") && $("aud-pill-rec").classList.toggle("active", state.qualityMode === "recording");
  setText("aud-multi-label", summarizeAudioChannels(audio, true));
  setText("aud-route-note", AUDIO_NOTES.find(([when]) => when(audio))[1]);
  audioSyncSources(audio);
  audioSyncChannelCards(audio);
  if ($("aud-filter")) $("aud-filter").value = state.audioChannelFilter;
  markSegment("aud-bitrate-seg", audio.bitrate_kbps || 192);
}

function pushAudioProfilesNow() {
  savePrefs();
  pushProfileConfigs();
}
