// The overlay card over games: drawn from the overlay's state records ("overlay-state" or
// get_overlay_state), refreshed once a second only while it is shown; clip, recording and
// Discord invite buttons work when the panel is interactive. A recording started here uses
// the record profile the main window saved, built by the main page's own builder.
// Page-global functions; the page's single thread. Without the bridge nothing is called.
// Prefix: overlay, ov.
// Provides: invokeOverlay, PRESENCE_CLASSES, isOverlayVisible, fillChordCaps, fmtRecClock,
// drawStatePill, refreshSoon, clipButton, friendRow, drawDiscord, renderOverlay, syncOverlayTimer,
// applyOverlayRecord, refreshOverlay, toggleRecordingFromOverlay.

const OVERLAY_BRIDGE = window.__ORVEX__ || null;
const invokeOverlay = (command, args = {}) =>
  OVERLAY_BRIDGE ? OVERLAY_BRIDGE.invoke(command, args) : Promise.reject("no bridge");
const OVERLAY_REFRESH_AFTER_CLICK_MS = 1200;
const OVERLAY_MAX_FRIENDS = 5;
const OVERLAY_MAX_CLIP_BUTTONS = 3;
const PRESENCE_CLASSES = ["online", "dnd", "idle"];

let overlayPollTimer = null;
let isOverlayVisible = false;
// What each clip button shows instead of its label while a save runs and until the
// refresh after its answer; a redraw in that time draws it again. Key: slot index and length.
const ovClipNotes = new Map(); // key -> the latest click's note, { text }: each click's own object

function ovEl(id) {
  return document.getElementById(id);
}

function ovClipKey(index, slot) {
  return index + ":" + slot.duration_secs;
}

// Notes the text and shows it on the button drawn now for that slot (the one clicked
// may have been replaced by a redraw). Answers the note, which tells this click's note from
// a later click's with the same text.
function ovShowClipNote(key, text) {
  const note = { text };
  ovClipNotes.set(key, note);
  const shown = document.querySelector('#ov-clip-binds [data-clip-key="' + key + '"] .ov-clip-text');
  if (shown) {
    shown.textContent = text;
    shown.title = text; // a long error text is cut on the button: whole under the pointer
  }
  return note;
}

// Key caps of a chord into `node` (nothing for a missing chord).
function fillChordCaps(node, chord) {
  node.replaceChildren();
  if (!chord) return;
  for (const part of chordParts(chord)) {
    const cap = document.createElement("kbd");
    cap.textContent = part;
    node.appendChild(cap);
  }
}

function fmtRecClock(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return String(Math.floor(s / 60)).padStart(2, "0") + ":" + String(s % 60).padStart(2, "0");
}

function drawStatePill(status) {
  const st = status || {};
  const pill = ovEl("ov-state-pill");
  pill.classList.toggle("ready", !!st.running && !st.recording_active);
  pill.classList.toggle("rec", !!st.recording_active);
  let text = "Standby";
  if (st.recording_active) text = "REC " + fmtRecClock(st.recording_elapsed_secs);
  else if (st.running) text = "Buffer " + Math.round(Number(st.buffered_duration_secs) || 0) + "s";
  ovEl("ov-state-text").textContent = text;
  ovEl("ov-rec-label").textContent = st.recording_active ? "Stop Recording" : "Start Recording";
}

function refreshSoon() {
  setTimeout(refreshOverlay, OVERLAY_REFRESH_AFTER_CLICK_MS);
}

// A clip button's text: the note of a save that runs or has just ended, else its label.
function ovShowClipText(text, key, label) {
  const note = ovClipNotes.get(key);
  text.textContent = note ? note.text : label;
  if (note) text.title = note.text;
  else text.removeAttribute("title");
}

function ovClipLabel(slot) {
  return "Save last " + fmtDurTag(slot.duration_secs);
}

function clipButton(slot, index) {
  const label = ovClipLabel(slot);
  const key = ovClipKey(index, slot);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "ov-row-btn ov-clip-btn";
  button.dataset.clipKey = key;
  const text = document.createElement("span");
  text.className = "ov-clip-text";
  ovShowClipText(text, key, label);
  const keys = document.createElement("span");
  keys.className = "ov-keys";
  fillChordCaps(keys, slot.chord);
  button.append(text, keys);
  button.addEventListener("click", async () => {
    ovShowClipNote(key, "Saving clip...");
    let result;
    try {
      await invokeOverlay("save_instant_replay", { durationSecs: slot.duration_secs });
      result = "Saved " + fmtDurTag(slot.duration_secs) + " clip ✓";
    } catch (e) {
      result = errorText(e); // the engine says why: no buffer, nothing buffered yet, a full disk...
    }
    const note = ovShowClipNote(key, result);
    // The refresh draws the label again (unless a later click has noted its own result).
    setTimeout(() => {
      if (ovClipNotes.get(key) === note) ovClipNotes.delete(key);
      refreshOverlay();
    }, OVERLAY_REFRESH_AFTER_CLICK_MS);
  });
  return button;
}

function friendRow(friend) {
  const row = document.createElement("div");
  row.className = "ov-friend";
  const avatar = document.createElement("div");
  avatar.className = "ov-avatar";
  const name = String(friend.display_name || "").trim();
  avatar.textContent = name ? Array.from(name)[0].toUpperCase() : "?";
  const dot = document.createElement("span");
  dot.className = "ov-presence " + (PRESENCE_CLASSES.includes(friend.status) ? friend.status : "online");
  avatar.appendChild(dot);
  const textCol = document.createElement("div");
  textCol.className = "ov-friend-text";
  const nameLine = document.createElement("span");
  nameLine.className = "ov-friend-name";
  nameLine.textContent = friend.display_name || "";
  const activity = document.createElement("span");
  activity.className = "ov-friend-activity";
  activity.textContent = "🎮 " + (friend.elapsed_label || "") + (friend.streak_label ? " • " + friend.streak_label : "");
  textCol.append(nameLine, activity);
  const invite = document.createElement("button");
  invite.type = "button";
  invite.className = "ov-invite-btn";
  invite.title = "Invite via Discord";
  invite.textContent = "Invite";
  invite.addEventListener("click", async () => {
    try {
      await invokeOverlay("invite_discord_friend", { userId: friend.user_id || null });
    } catch (e) {
      return;
    }
    invite.textContent = "✓";
    refreshSoon();
  });
  row.append(avatar, textCol, invite);
  return row;
}

function drawDiscord(discord) {
  const d = discord || {};
  const friends = Array.isArray(d.friends) ? d.friends : [];
  ovEl("ov-discord-divider").hidden = friends.length === 0;
  ovEl("ov-discord-section").hidden = friends.length === 0;
  let tag = "Squad";
  if (d.connected_user) tag = "Discord • " + d.connected_user;
  else if (d.pipe_detected) tag = "Discord Detected";
  ovEl("ov-discord-tag").textContent = tag;
  ovEl("ov-friends-list").replaceChildren(...friends.slice(0, OVERLAY_MAX_FRIENDS).map(friendRow));
}

function renderOverlay(record) {
  if (!record) return;
  ovEl("ov-close-btn").hidden = !record.interactive;
  ovEl("ov-mode-hint").textContent = record.interactive ? "to hide" : "to interact";
  const game = record.detected_game || "Desktop";
  ovEl("ov-game-name").textContent = game;
  ovEl("ov-headline").textContent = game === "Desktop" ? "Ready to clip" : "Ready to clip • " + game;
  const hotkeys = record.hotkeys || {};
  fillChordCaps(ovEl("ov-toggle-keys"), hotkeys.toggle_overlay);
  fillChordCaps(ovEl("ov-rec-keys"), hotkeys.toggle_recording);
  drawStatePill(record.replay_status);
  const slots = Array.isArray(hotkeys.clip_bindings) ? hotkeys.clip_bindings : [];
  ovDrawClipButtons(slots.slice(0, OVERLAY_MAX_CLIP_BUTTONS));
  drawDiscord(record.discord);
}

// The clip buttons are made anew only when their slots change; a redraw of the same slots
// shows each button's text on the button there. A button replaced between the press and the
// release of a click gets no click, and the refresh redraws the card every second.
function ovDrawClipButtons(slots) {
  const box = ovEl("ov-clip-binds");
  const drawn = JSON.stringify(slots.map((slot) => [slot.duration_secs, slot.chord]));
  if (box.dataset.slots !== drawn) {
    box.dataset.slots = drawn;
    box.replaceChildren(...slots.map((slot, i) => clipButton(slot, i)));
    return;
  }
  slots.forEach((slot, i) =>
    ovShowClipText(box.children[i].querySelector(".ov-clip-text"), ovClipKey(i, slot), ovClipLabel(slot)));
}

function syncOverlayTimer(visible) {
  isOverlayVisible = !!visible;
  if (isOverlayVisible && !overlayPollTimer) overlayPollTimer = setInterval(refreshOverlay, 1000);
  if (!isOverlayVisible && overlayPollTimer) {
    clearInterval(overlayPollTimer);
    overlayPollTimer = null;
  }
}

// A state record from the back end: the refresh runs and the card is drawn only while shown.
function applyOverlayRecord(record) {
  syncOverlayTimer(record && record.visible);
  if (record && record.visible) renderOverlay(record);
}

async function refreshOverlay() {
  if (!OVERLAY_BRIDGE) return;
  try {
    applyOverlayRecord(await invokeOverlay("get_overlay_state"));
  } catch (e) {
    // a background refresh keeps the last drawing
  }
}

// The recording the main window would start: its saved record profile and clips folder,
// read at the click (the main window may have changed them since this page loaded).
function overlayRecordConfig() {
  const prefs = readStored(PREFS_KEY, isObject) || {};
  return buildReplayConfig(buildRecordProfile(prefs), prefs.outputDir, [], 180);
}

async function toggleRecordingFromOverlay() {
  try {
    const status = await invokeOverlay("get_replay_status");
    if (status && status.recording_active) {
      await invokeOverlay("stop_direct_recording");
    } else {
      await invokeOverlay("get_hotkey_settings");
      await invokeOverlay("start_direct_recording", { config: overlayRecordConfig() });
    }
  } catch (e) {
    return;
  }
  refreshOverlay();
}

ovEl("ov-close-btn").addEventListener("click", () => invokeOverlay("dismiss_overlay").catch(() => {}));
ovEl("ov-rec-btn").addEventListener("click", toggleRecordingFromOverlay);
if (OVERLAY_BRIDGE) {
  OVERLAY_BRIDGE.listen("overlay-state", (event) => applyOverlayRecord(event && event.payload));
  OVERLAY_BRIDGE.listen("replay-saved", () => isOverlayVisible && refreshOverlay());
}
refreshOverlay();
