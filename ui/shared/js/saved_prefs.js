// The main page's saved preferences document ("replay_prefs_v3") as every page reads it:
// the key, the reading of a stored document, and the two capture profiles built from it
// with the older documents' keys (the main page's state, the overlay's own buffer). Plain
// page-global functions; the page's single thread.

const PREFS_KEY = "replay_prefs_v3";

// A stored document, or null when it is missing, unreadable or of the wrong JSON type.
function readStored(key, isWanted) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return isWanted(value) ? value : null;
  } catch (e) {
    return null;
  }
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
