// The editor's export: the "Export" dialog, the lossless trim through the back end, and the
// composited render, which draws the project with the compositor into a canvas and hands the
// file's bytes to the back end. Where the engine has WebCodecs the render draws every picture of
// the range apart from any clock, from the clip's own pictures (decoded from its samples, or the
// stage video sought to each), encodes pictures and sound itself and writes the MP4; elsewhere it
// plays the project on the stage video in real time and records canvas and sound with the web
// view's media recorder.
// _edIsRenderingExport is set while a render runs.
// Needs: state.edProject / edClip / edDuration / outputDir, computeFrameCompositorState,
// computeTextLayerBox,
// computeEditorFilterString, ensureEditorAudioGraph, the audio graph (_edAudioCtx,
// _edGainNode, _edAudioDestNode), edCompDrawingCanvas (a canvas in the document, placed out
// of view: WebKitGTK draws a canvas filter only there), edProjStoredText (the project's
// stored form), loadEditorProjects, loadClips, hexToRgba, showToast, errorText, and the render's
// sound and timeline (edSndTimeline, edSndSourceAt, edSndLoad, edSndPlay, edSndStop, edSndKeepFed),
// the reading of MP4 files (edMp4Boxes, edMp4Tracks, edMp4VideoFrames, edMp4ChunkVideoFrames,
// edMp4HoldLastPicture, edMp4VideoSamples, edMp4SoundOnly), the render's own encoders and
// decoder (edEncClasses, edEncConfigs, edEncOpenVideo, edEncPicture, edEncRoom,
// edEncFinishVideo, edEncCloseVideo, edEncSound, edEncTrackRange, edEncOpenFrames, edEncFrameAt,
// edEncCloseFrames, edEncTurns, ED_ENC_SOUND_RATE) and its MP4 writer (edMuxMp4).
// While a render records the stage it sets state.edRenderActive (the editor's keys and
// the stage's pause-on-leave hold back). Its own state: state.edExport. Plain page-global
// functions; the page's single thread.
// Prefix: edExp.
// Provides: projectHasCompositedEdits, closeExportModal, drawEditorFrameToCanvas,
// renderFullCompositedExport, _edIsRenderingExport, wireEditorExport.

let _edIsRenderingExport = false;

state.edExport = {
  refusedSources: new Set(), // stage clips whose lossless trim the back end refused
  render: null, // the running render's handles, for its cleanup
};

// Output frames by aspect (anything else is 16:9), recorded at 30 per second.
const ED_EXP_FRAME_SIZES = { "16:9": [1280, 720], "9:16": [720, 1280], "1:1": [1080, 1080] };
const ED_EXP_FPS = 30;
// A render that draws its pictures itself shows its progress at most this often (ms): each
// change is a layout and a paint of the dialog, which without a GPU took WebKitGTK an eighth
// of a render's time when shown for every picture.
const ED_EXP_PROGRESS_MS = 250;
const ED_EXP_FRAME_MS = 1000 / ED_EXP_FPS;
// How early a display frame may come and still draw the output frame that is due: a display
// refreshing at 30 Hz (a headless or throttled page) then draws every output frame.
const ED_EXP_FRAME_EARLY_MS = ED_EXP_FRAME_MS * 0.2;
// Recording formats in order of preference; the first the recorder supports is used. H.264
// with Opus comes before plain MP4: an engine without an AAC encoder (Chromium) would
// otherwise pick VP9 for plain MP4, whose software encoder keeps under half the frames of a
// 720 × 1280 render on an idle machine and none on a busy one; H.264 keeps them all.
const ED_EXP_FORMATS = [
  { type: "video/mp4;codecs=avc1.42E01E,mp4a.40.2", ext: "mp4" },
  { type: "video/mp4;codecs=avc1.42E01E,opus", ext: "mp4" },
  { type: "video/mp4", ext: "mp4" },
  { type: "video/webm;codecs=vp9,opus", ext: "webm" },
  { type: "video/webm;codecs=vp8,opus", ext: "webm" },
  { type: "video/webm", ext: "webm" },
];
const ED_EXP_VIDEO_BPS = 10000000;
// The back end takes a rendered file of at most this many bytes.
const ED_EXP_MAX_BYTES = 384 * 1024 * 1024;
// A render whose video time has not moved for this long has stalled.
const ED_EXP_STALL_MS = 5000;
// The render's watchdog looks this often.
const ED_EXP_BEAT_MS = 250;
const ED_EXP_CHUNK_MS = 200;
// How far (in source seconds, per unit of rate) the stage video's picture may be from the one the
// file's time asks for and still be recorded; beyond ED_EXP_SEEK_S it is sought there, a little
// ahead (ED_EXP_SEEK_LEAD_S) for the seek's own time, and in between, for a recorder, its rate is
// steered, the gap closed over ED_EXP_STEER_S (see edExpSteer).
const ED_EXP_IN_STEP_S = 0.08;
const ED_EXP_SEEK_S = 1;
const ED_EXP_SEEK_LEAD_S = 0.15;
const ED_EXP_STEER_S = 0.5;
// How long a render that seeks the stage to each picture waits, after the seek, for the stage to
// present it before it seeks there again.
const ED_EXP_SHOWN_MS = 500;
const ED_EXP_MISSING_RECORDER =
  "GStreamer's plugins-bad (uritranscodebin) and plugins-ugly (x264enc) in the desktop app";

// WebKitGTK's recorder builds its video encoder around GStreamer's autovideoflip element; without
// it the encoder is never linked and the recording holds no bytes (its sound included).
const ED_EXP_EMPTY_RECORDING =
  "In the desktop app WebKitGTK's recorder needs GStreamer's autovideoflip element to encode video " +
  "(GStreamer 1.24 or newer; Debian 12 ships 1.22 without it)";

// Whether the project needs the composited render (anything beyond the trim points).
function projectHasCompositedEdits(proj) {
  if (!proj) return false;
  const not = (v) => v !== undefined && v !== null && v !== "none";
  if ((proj.textLayers || []).length > 0) return true;
  if ((proj.deletedRanges || []).length > 0) return true;
  if (proj.cutTransitions && typeof proj.cutTransitions === "object" && Object.keys(proj.cutTransitions).length > 0) return true;
  const tr = proj.transition || {};
  if (not(tr.inType) || not(tr.outType)) return true;
  const anim = proj.animation || {};
  if (not(anim.inType) || not(anim.outType) || not(anim.comboType)) return true;
  if (not(proj.effect && proj.effect.type) || not(proj.filter && proj.filter.type)) return true;
  // A rate of 1.02 is 0.020000000000000018 from 1 in binary: the bound keeps a little slack.
  if (Math.abs((toNumber(proj.speed && proj.speed.rate) || 1) - 1) > 0.02 + 1e-9) return true;
  const audio = proj.audio || {};
  if (audio.muted || Math.abs(toNumber(audio.volume, 100) - 100) > 1 + 1e-9 || toNumber(audio.fadeIn) > 0 || toNumber(audio.fadeOut) > 0)
    return true;
  const tf = proj.transform || {};
  if (toNumber(tf.scale, 100) !== 100 || toNumber(tf.x) !== 0 || toNumber(tf.y) !== 0 || toNumber(tf.rotate) !== 0) return true;
  if (tf.flipH || tf.flipV || toNumber(tf.opacity, 100) !== 100) return true;
  if (Object.values(proj.adjust || {}).some((v) => Number(v) !== 0)) return true;
  return (proj.aspect || "16:9") !== "16:9";
}

function edExpIsImported(clip) {
  return !!clip && (!!clip.objectUrl || String(clip.file_path || "").startsWith("local://"));
}

// The lossless trim cuts only MP4 files of the clips folder (and not one it refused before).
function edExpLosslessOffered(clip) {
  if (!clip || edExpIsImported(clip)) return false;
  const path = String(clip.file_path || "");
  return /\.mp4$/i.test(path) && !state.edExport.refusedSources.has(path);
}

function edExpOutputDirectory() {
  const dir = String(state.outputDir || "").trim();
  return dir || null;
}

function edExpSetProgress(pct) {
  const bar = $("ed-exp-bar");
  if (bar) bar.style.width = pct + "%";
  setText("ed-exp-pct", pct + "%");
}

function edExpSetMode(mode, losslessOffered) {
  const select = $("ed-exp-mode");
  if (!select) return;
  const lossless = select.querySelector('option[value="lossless"]');
  if (lossless) lossless.disabled = !losslessOffered;
  select.value = mode;
}

// The "Export" button.
function edExpOpenModal() {
  const proj = state.edProject;
  const clip = state.edClip;
  if (!clip || !proj) {
    showToast("Add a clip to the timeline first", true);
    return;
  }
  const video = $("ed-video");
  if (video && !_edIsRenderingExport) video.pause();
  const name = $("ed-exp-name");
  if (name) name.value = proj.name || "Highlight Edit";
  const offered = edExpLosslessOffered(clip);
  edExpSetMode(projectHasCompositedEdits(proj) || !offered ? "render" : "lossless", offered);
  const wrap = $("ed-exp-progress-wrap");
  if (wrap) wrap.hidden = true;
  edExpSetProgress(0);
  const modal = $("ed-export-modal");
  if (modal) modal.hidden = false;
}

function closeExportModal() {
  if (_edIsRenderingExport) return;
  const modal = $("ed-export-modal");
  if (modal) modal.hidden = true;
}

function edExpModalOpen() {
  const modal = $("ed-export-modal");
  return !!modal && !modal.hidden;
}

// Texts with which the trim refuses the source itself (rather than the range or the disk).
const ED_EXP_TRIM_REFUSALS = ["Invalid MP4 container:", "No video track found in MP4", "Missing SPS in source MP4:",
  "Missing PPS in source MP4:"];

// "Export Now".
async function edExpRun() {
  const proj = state.edProject;
  const clip = state.edClip;
  if (!invoke || !clip || !proj || _edIsRenderingExport) return;
  const field = $("ed-exp-name");
  const exportName = (field ? field.value.trim() : "") || String(proj.name || "").trim() || "Edit";
  proj.name = exportName;
  const nameField = $("ed-project-name");
  if (nameField) nameField.value = exportName;
  const select = $("ed-exp-mode");
  const lossless = !!select && select.value === "lossless" && !edExpIsImported(clip);
  _edIsRenderingExport = true;
  state.edRenderActive = !lossless;
  const start = $("ed-exp-start");
  if (start) {
    start.disabled = true;
    start.textContent = "Exporting...";
  }
  const wrap = $("ed-exp-progress-wrap");
  if (wrap) wrap.hidden = false;
  setText("ed-exp-status", lossless ? "Trimming MP4..." : "Rendering edit layers...");
  edExpSetProgress(0);
  let step = lossless ? "trim" : "render";
  try {
    let path;
    if (lossless) {
      edExpSetProgress(60);
      const endSec = toNumber(proj.trimOut) || toNumber(state.edDuration);
      path = await invoke("export_trimmed_clip", {
        sourcePath: clip.file_path, startSec: toNumber(proj.trimIn), endSec,
        outputDirectory: edExpOutputDirectory(), projectName: exportName,
      });
      edExpSetProgress(100);
    } else {
      path = await renderFullCompositedExport(proj, exportName);
    }
    step = "save";
    proj.exportedPath = path;
    proj.updatedAt = Date.now();
    await invoke("save_editor_project", { projectId: proj.id, jsonData: edProjStoredText(proj) });
    await loadClips();
    await loadEditorProjects();
    showToast("Exported \u201C" + exportName + "\u201D \u2014 available in Library & Editor Projects");
    _edIsRenderingExport = false;
    closeExportModal();
  } catch (e) {
    const text = errorText(e);
    showToast(text, true);
    if (step === "trim" && ED_EXP_TRIM_REFUSALS.some((t) => text.startsWith(t))) {
      state.edExport.refusedSources.add(String(clip.file_path || ""));
      edExpSetMode("render", false);
    }
  } finally {
    _edIsRenderingExport = false;
    state.edRenderActive = false;
    if (start) {
      start.disabled = false;
      start.textContent = "Export Now";
    }
  }
}

// The recorder's formats to try, in order: the listed ones it claims to take, then its own
// default (no type, no bit rate).
function edExpRecorderChoices() {
  const supported = ED_EXP_FORMATS.filter((f) => {
    try {
      return MediaRecorder.isTypeSupported(f.type);
    } catch (e) {
      return false;
    }
  });
  return supported.concat([{ type: "", ext: "webm" }]);
}

// A recorder over `stream`, started with 200 ms chunks: the first format whose recorder can
// be made and started (an engine may claim a type and still refuse it at start).
function edExpStartRecorder(stream, chunks) {
  let last = null;
  for (const format of edExpRecorderChoices()) {
    let recorder = null;
    try {
      recorder = format.type
        ? new MediaRecorder(stream, { mimeType: format.type, videoBitsPerSecond: ED_EXP_VIDEO_BPS })
        : new MediaRecorder(stream);
      recorder.ondataavailable = (ev) => {
        if (ev.data && ev.data.size > 0) chunks.push(ev.data);
      };
      recorder.start(ED_EXP_CHUNK_MS);
      return { recorder, format };
    } catch (e) {
      last = e;
      try {
        if (recorder && recorder.state !== "inactive") recorder.stop();
      } catch (ignored) { /* already stopped */ }
    }
  }
  const why = last ? ((last.name ? last.name + ": " : "") + (last.message || String(last))) : "no format";
  throw new Error("This window's media recorder cannot record video (" + why + "). It needs " + ED_EXP_MISSING_RECORDER + ".");
}

// Whether a recording holds media beyond its headers: an MP4 a media-data box with bytes
// in it, a WebM a cluster. A recorder can deliver only the headers when its pipeline never
// got a frame through.
function edExpHoldsFrames(bytes, ext) {
  if (ext === "webm") {
    for (let i = 0; i + 4 <= bytes.length; i++)
      if (bytes[i] === 0x1f && bytes[i + 1] === 0x43 && bytes[i + 2] === 0xb6 && bytes[i + 3] === 0x75) return true;
    return false;
  }
  return edMp4Boxes(bytes, 0, bytes.length).some((b) => b.type === "mdat" && b.end > b.start);
}

// An EBML variable-length number at `at`: {value, length}; `marker` keeps the length bits
// (as element ids carry them). Sizes of all ones (unknown) answer value -1.
function edExpVint(bytes, at, marker) {
  const first = bytes[at];
  if (first === undefined || first === 0) return null;
  let length = 1;
  while (!(first & (0x80 >> (length - 1)))) length++;
  if (at + length > bytes.length) return null;
  let value = marker ? first : first & (0xff >> length);
  let ones = value === (0xff >> length);
  for (let i = 1; i < length; i++) {
    value = value * 256 + bytes[at + i];
    ones = ones && bytes[at + i] === 0xff;
  }
  return { value: !marker && ones ? -1 : value, length };
}

// WebM elements whose children are read: Segment, Tracks, TrackEntry, Cluster, BlockGroup.
const ED_EXP_EBML_MASTERS = new Set([0x18538067, 0x1654ae6b, 0xae, 0x1f43b675, 0xa0]);

// The video frames a WebM recording holds: the blocks of its video track (type 1). The
// elements are read in order, masters entered (a recorder writes them of unknown size), so
// a track entry's number and type are met before any block. 0 without a video track; null
// when the file names no track.
function edExpWebmVideoFrames(bytes) {
  const tracks = [];
  let frames = 0;
  let at = 0;
  while (at < bytes.length) {
    const id = edExpVint(bytes, at, true);
    const size = id && edExpVint(bytes, at + id.length, false);
    if (!size) break;
    const start = at + id.length + size.length;
    if (id.value === 0xae) tracks.push({ number: 0, type: 0 });
    if (ED_EXP_EBML_MASTERS.has(id.value)) {
      at = start;
      continue;
    }
    if (size.value < 0) break;
    const entry = tracks[tracks.length - 1];
    const uint = () => Array.from(bytes.subarray(start, start + size.value)).reduce((n, b) => n * 256 + b, 0);
    if (id.value === 0xd7 && entry) entry.number = uint();
    else if (id.value === 0x83 && entry) entry.type = uint();
    else if (id.value === 0xa3 || id.value === 0xa1) {
      const track = edExpVint(bytes, start, false);
      const video = tracks.find((t) => t.type === 1);
      if (track && video && track.value === video.number) frames++;
    }
    at = start + size.value;
  }
  if (!tracks.length) return null;
  return tracks.some((t) => t.type === 1) ? frames : 0;
}

function edExpVideoFrames(bytes, ext) {
  return ext === "webm" ? edExpWebmVideoFrames(bytes) : edMp4VideoFrames(bytes);
}

// What the render's recording kept of the frames its time asked for (`drawn` of them drawn
// by the page): an error without video frames; a line saying what it kept when that is
// under 95 %; "" otherwise.
function edExpFrameShortfall(frames, recordedMs, drawn) {
  if (frames === null) return "";
  if (frames === 0)
    throw new Error("The render recorded no video frames, only sound (the page drew " + drawn + "): the machine was " +
      "too busy to draw and encode while it recorded. Nothing was saved; close other programs and export again.");
  const expected = Math.max(1, Math.round((recordedMs / 1000) * ED_EXP_FPS));
  if (frames >= 0.95 * expected) return "";
  const rate = Math.round(frames / Math.max(0.001, recordedMs / 1000));
  return "The render kept " + frames + " of " + expected + " frames (" + Math.round((100 * frames) / expected) +
    " %, about " + rate + " per second): the machine was too busy to draw every frame, so the video stutters.";
}

// Resumes a suspended audio context; a context that does not run fails the render (a
// recording with a stalled sound track comes out empty).
async function edExpRunAudio(ctx) {
  if (!ctx || ctx.state === "running") return;
  try {
    await Promise.race([ctx.resume(), sleep(2000)]);
  } catch (e) { /* checked below */ }
  if (ctx.state !== "running") throw new Error("The editor's sound could not start (its audio context is " + ctx.state + ")");
}

// Ends whatever a render holds: the watchdog, the frame loop, its page and stage hooks, the
// recorder and the tracks it recorded, its sound, the canvas; pauses the stage video and gives
// it its sound back.
function edExpCleanup(r) {
  if (!r) return;
  r.live = false;
  clearInterval(r.watchdog);
  if (r.rafId) cancelAnimationFrame(r.rafId);
  for (const [target, type, fn] of r.hooks) target.removeEventListener(type, fn);
  r.hooks = [];
  try {
    if (r.recorder && r.recorder.state !== "inactive") r.recorder.stop();
  } catch (e) { /* already stopped */ }
  for (const track of r.tracks) track.stop();
  edEncCloseVideo(r.encoder);
  edEncCloseFrames(r.frames);
  r.frames = null;
  edExpEndSound(r);
  if (r.mix) r.mix.disconnect();
  r.mix = null;
  if (r.streamCut) _edGainNode.connect(_edAudioDestNode);
  r.streamCut = false;
  if (r.canvas) r.canvas.remove();
  if (r.video) r.video.pause();
  if (r.video && r.videoMuted !== null) r.video.muted = r.videoMuted;
  document.body.classList.remove("ed-exp-rendering");
  if (state.edExport.render === r) state.edExport.render = null;
}

// The render's canvas: in the document (WebKitGTK applies a drawing filter only there) and
// inside the viewport, shrunk to a corner pixel and nearly transparent, because Chromium
// paints no canvas placed outside the viewport and its capture stream then has no frames.
function edExpRenderCanvas(cw, ch) {
  const canvas = edCompDrawingCanvas(cw, ch);
  canvas.style.cssText = "position: fixed; left: 0; top: 0; width: 2px; height: 2px; opacity: 0.01; " +
    "pointer-events: none; z-index: -1;";
  return canvas;
}

// What a render of the project plays and draws: the range, the rate and the output frame.
// Refuses before anything starts a render without a stage video, one too large to save and
// one this window cannot record.
function edExpPlanRender(proj) {
  const video = $("ed-video");
  if (!video) throw new Error("Add a clip to the timeline first");
  const [cw, ch] = ED_EXP_FRAME_SIZES[proj.aspect] || ED_EXP_FRAME_SIZES["16:9"];
  const rate = toNumber(proj.speed && proj.speed.rate) || 1;
  const tIn = toNumber(proj.trimIn);
  const tOut = Math.max(tIn + 0.2, toNumber(proj.trimOut) || toNumber(state.edDuration));
  const span = Math.max(0.2, tOut - tIn);
  const estimate = (span / rate) * (ED_EXP_VIDEO_BPS / 8);
  if (estimate > ED_EXP_MAX_BYTES)
    throw new Error("This render would be about " + Math.round(estimate / 1048576) + " MB, more than the " +
      ED_EXP_MAX_BYTES / 1048576 + " MB a rendered edit can hold: shorten the range or raise the speed");
  return { proj, video, cw, ch, rate, tIn, tOut, span, timeline: edSndTimeline(proj, tIn, tOut, rate), codecs: null };
}

// How the render makes its file: the engine's encoders where it has them (`plan.codecs`), else its
// media recorder; refused where it has neither.
async function edExpChooseEncoding(plan) {
  plan.codecs = await edEncConfigs(plan.cw, plan.ch, ED_EXP_VIDEO_BPS, ED_EXP_FPS);
  if (!plan.codecs && (typeof MediaRecorder === "undefined" || !HTMLCanvasElement.prototype.captureStream))
    throw new Error("This window cannot record video: it has no media recorder. It needs " + ED_EXP_MISSING_RECORDER + ".");
  return plan;
}

// A render's handles and state. `failed` rejects with the first failure (`fail`); `open`
// is whether the recording runs; `done` the file's seconds recorded before its current run,
// which began at `runStart` on the render's clock; `encoder` the render's own video encoder (null
// where the media recorder records); `sound` the decoded clip sound (null without),
// `playing` its sources of the current run, `mix` its path to the stream; `recordedMs` the time
// the recording ran. A render with its own encoders: `track` its clip's samples in the range (null
// where the page does not read the clip), `frames` its decoder of them (null: the stage is sought
// to each picture instead, `stageTimes` the clip's picture times and `stageShown` the one shown).
function edExpNewRender(plan) {
  const r = {
    plan, video: plan.video, canvas: null, ctx: null, canvasTrack: null, pushFrames: false, tracks: [], recorder: null, encoder: null,
    format: null, stream: null, chunks: [], stopped: null, watchdog: 0, rafId: 0, hooks: [], drawn: 0, frameDue: 0, live: false,
    hidden: false, open: false, done: 0, runStart: 0, steps: 0, audio: null, sound: null, playing: [], finishing: false, videoTrackId: undefined,
    mix: null, streamCut: false, videoMuted: null, recordedMs: 0, fail: null, failed: null, track: null, frames: null,
    stageTimes: null, stageShown: null,
  };
  r.failed = new Promise((resolve, reject) => (r.fail = reject));
  r.failed.catch(() => {});
  return r;
}

function edExpHook(r, target, type, fn) {
  target.addEventListener(type, fn);
  r.hooks.push([target, type, fn]);
}

// The stream a render records: its canvas and, where the editor's audio graph runs, the
// graph's sound. Frames are pushed one per drawn output frame where the engine lets the
// page do so: a timed capture samples the canvas on its own clock and, on a busy machine,
// keeps only a fraction of what was drawn.
async function edExpOpenStream(r) {
  r.canvas = edExpRenderCanvas(r.plan.cw, r.plan.ch);
  r.ctx = r.canvas.getContext("2d");
  r.pushFrames = typeof CanvasCaptureMediaStreamTrack !== "undefined" &&
    typeof CanvasCaptureMediaStreamTrack.prototype.requestFrame === "function";
  const stream = r.canvas.captureStream(r.pushFrames ? 0 : ED_EXP_FPS);
  r.canvasTrack = stream.getVideoTracks()[0];
  r.tracks.push(...stream.getTracks());
  if (await edExpOpenSound(r)) {
    // Only the render's own sound reaches the stream: the stage's path to it is cut until the end.
    _edGainNode.disconnect(_edAudioDestNode);
    r.streamCut = true;
    r.mix = r.audio.createGain();
    r.mix.connect(_edAudioDestNode);
    // Clones: stopping them at the end leaves the graph's own stream for the next render.
    for (const track of _edAudioDestNode.stream.getAudioTracks()) {
      const copy = track.clone();
      r.tracks.push(copy);
      stream.addTrack(copy);
    }
  }
  return stream;
}

// The render's sound and clock: where the editor's audio graph runs, its context's (on which the
// decoded clip sound plays); the stage video plays silent meanwhile. Answers whether it runs.
// A render with its own encoders needs neither the graph nor a clock: it reads its clip's
// pictures (`r.track`, the samples of its range, where the clip is an MP4 this page reads) from
// the clip's bytes and decodes its sound offline from the same bytes. WebKitGTK held the page's
// thread for seconds on a busy machine to start the editor's audio context. (Its AudioDecoder
// decodes the sound, but the page cannot read what it gives: AudioData's copyTo ends the web
// process.)
async function edExpOpenSound(r) {
  const source = (state.edClip && state.edClip.file) || r.video.currentSrc || r.video.src;
  if (r.encoder) {
    const bytes = new Uint8Array(await edSndRead(source));
    const track = edMp4VideoSamples(bytes);
    const { pieces } = r.plan.timeline;
    if (track && pieces.length)
      r.track = edEncTrackRange(track, bytes, pieces[0].from * 1e6, pieces[pieces.length - 1].to * 1e6);
    // The decode takes the bytes' buffer for itself; the clip's pictures are copied out of it
    // above, and the decoder is not given them.
    r.sound = await edSndLoad(new OfflineAudioContext(1, 1, ED_ENC_SOUND_RATE), source, edMp4SoundOnly(bytes).buffer);
    return false;
  }
  if (!ensureEditorAudioGraph() || !_edAudioDestNode) return false;
  await edExpRunAudio(_edAudioCtx);
  r.audio = _edAudioCtx;
  r.sound = await edSndLoad(r.audio, source);
  r.videoMuted = r.video.muted;
  r.video.muted = true;
  return true;
}

// Starts the recorder over the render's stream, from the display frame of the file's first
// picture. It is not started early and held: a held recorder's sound encoder, behind on a
// busy machine, took the samples still queued when it ran again, up to half a second from
// before the file's start.
function edExpStartRecording(r) {
  const started = edExpStartRecorder(r.stream, r.chunks);
  r.recorder = started.recorder;
  r.format = started.format;
  r.recorder.onerror = (ev) => r.fail(new Error("The recording failed: " + errorText((ev && ev.error) || "recorder error")));
  r.stopped = new Promise((resolve) => r.recorder.addEventListener("stop", resolve, { once: true }));
}

// A render whose stage video does not play on for 5 s while the page is shown (a play that
// never starts, a seek or a decoder that stalls) fails rather than holding the dialog; the
// render's own seeks move its time without playing it. Once the render's frame loop runs, only
// the watchdog's beats in which it ran count: a page that gets no display frame (a busy machine,
// its thread held) cannot start or steer its video, which holds the render rather than stalls it.
// For the same reason a beat counts for no more than two of its intervals: one that comes late
// comes after a stretch in which the page got no turn, and so could neither steer its video nor
// see it move.
function edExpStartWatchdog(r) {
  let lastTime = r.video.currentTime;
  let lastBeat = performance.now();
  let lastSteps = r.steps;
  let stalled = 0; // ms
  r.watchdog = setInterval(() => {
    const now = performance.now();
    const beat = Math.min(now - lastBeat, 2 * ED_EXP_BEAT_MS);
    const stepped = r.steps !== lastSteps;
    lastBeat = now;
    lastSteps = r.steps;
    if (r.hidden || r.finishing || (!r.video.paused && r.video.currentTime !== lastTime)) {
      lastTime = r.video.currentTime;
      stalled = 0;
    } else if (!r.live || stepped) {
      stalled += beat;
      if (stalled > ED_EXP_STALL_MS) r.fail(new Error("The render stalled: the video has not advanced for 5 seconds"));
    }
  }, ED_EXP_BEAT_MS);
}

// While the page is hidden no frame is drawn: the stage video waits, and so do the recording
// and its sound; the frame loop runs them again once the page shows.
function edExpHoldWhileHidden(r) {
  const onVisibility = () => {
    if (document.hidden && !r.hidden) {
      r.hidden = true;
      r.video.pause();
      edExpSetRecording(r, false);
    } else if (!document.hidden && r.hidden) {
      r.hidden = false;
    }
  };
  edExpHook(r, document, "visibilitychange", onVisibility);
  if (document.hidden) onVisibility();
}

// Plays the stage video; a refused play fails the render.
function edExpPlay(r) {
  Promise.race([r.video.play(), r.failed]).catch((e) => {
    const text = String(errorText(e));
    r.fail(new Error(text.startsWith("The render stalled") ? text : "The stage video would not play: " + text));
  });
}

async function edExpSeek(r, t) {
  const seeked = new Promise((resolve) => r.video.addEventListener("seeked", resolve, { once: true }));
  r.video.currentTime = t;
  await Promise.race([seeked, r.failed]);
}

// Brings the stage video, paused, to the range's first picture at the render's rate.
async function edExpCueStage(r) {
  const { video, timeline, tIn, rate } = r.plan;
  video.pause();
  await edExpSeek(r, timeline.pieces.length ? timeline.pieces[0].from : tIn);
  video.playbackRate = rate;
}

// The render's clock in seconds: the audio context's, on which the sound plays (the page's
// without a sound graph).
function edExpClock(r) {
  return r.audio ? r.audio.currentTime : performance.now() / 1000;
}

// The file's time now: what the recording ran before, and this run so far.
function edExpFileTime(r) {
  return r.done + (r.open ? Math.max(0, edExpClock(r) - r.runStart) : 0);
}

// Runs or holds the recording, and its sound with it: a run plays the sound from the file's
// time on, starting on the clock's present sample, so the sound the recording takes first is the
// file's next moment; a hold stops the sound and adds the run to the file's time.
function edExpSetRecording(r, run) {
  if (run === r.open) return;
  if (!r.recorder) edExpStartRecording(r);
  else if (run) r.recorder.resume();
  else if (r.recorder.state === "recording") r.recorder.pause();
  const now = edExpClock(r);
  r.open = run;
  if (run) {
    r.runStart = now;
    if (r.audio) edExpPlaySound(r, now);
  } else {
    edSndStop(r.playing);
    r.playing = [];
    r.done += Math.max(0, now - r.runStart);
  }
}

// Keeps the stage video's picture on the file's time: while the recording is held, sought
// there; while it runs, sought there (a little ahead) when far off (a stall, a removed
// segment), else its rate steered to close the gap. Answers whether its picture may be taken for
// the file's time: the recorder stamps a picture when it takes it, so only the one that time asks
// for.
function edExpSteer(r, want) {
  const { video, rate } = r.plan;
  if (video.seeking || video.readyState < 2) return false;
  const behind = want - video.currentTime;
  const inStep = Math.abs(behind) <= ED_EXP_IN_STEP_S * rate;
  if (!r.open) {
    if (!inStep) video.currentTime = want;
    return inStep;
  }
  if (Math.abs(behind) > ED_EXP_SEEK_S * rate) {
    video.currentTime = want + (r.open ? ED_EXP_SEEK_LEAD_S * rate : 0);
    return false;
  }
  video.playbackRate = rate * Math.min(2, Math.max(0.5, 1 + behind / (ED_EXP_STEER_S * rate)));
  return inStep;
}

// Plays the sound from the file's time on at clock time `now`, to the speakers (through the
// graph's gain) and, for a recorder, to the stream (through the render's own mix), with a silent
// source that feeds the stream until the range's end on the clock and no longer: the recorder then
// takes no sample past the range's end, however late the page gets to stop it.
function edExpPlaySound(r, now) {
  const { timeline } = r.plan;
  if (r.sound) r.playing = edSndPlay(r.audio, r.sound, timeline, r.done, now, _edGainNode);
  if (!r.mix) return;
  if (r.sound) r.playing.push(...edSndPlay(r.audio, r.sound, timeline, r.done, now, r.mix));
  const keeper = edSndKeepFed(r.audio, _edAudioDestNode);
  keeper.stop(now + Math.max(0, timeline.length - r.done));
  r.playing.push(keeper);
}

// Ends what plays into the recorded stream: the sound, the silent source and the graph's path
// to it (given back by edExpCleanup).
function edExpEndSound(r) {
  edSndStop(r.playing);
  r.playing = [];
}

// Draws the output frame of source time t and hands it to the recording.
function edExpDrawFrame(r, t) {
  drawEditorFrameToCanvas(r.ctx, r.plan.cw, r.plan.ch, r.video, r.plan.proj, t);
  r.drawn++;
  if (r.pushFrames && r.canvasTrack) r.canvasTrack.requestFrame();
  r.frameDue = Math.max(r.frameDue + ED_EXP_FRAME_MS, performance.now() + ED_EXP_FRAME_MS / 2);
}

// One display frame of the render: the recording starts (or runs again after the page was
// hidden) once the stage shows the file's next picture, and the stage plays from there; while it
// runs, an output frame is drawn when one is due and the stage shows its picture. Answers
// whether the range's end is reached.
function edExpRenderStep(r) {
  const { video, proj, timeline, tIn, span } = r.plan;
  const x = Math.min(edExpFileTime(r), timeline.length);
  const want = edSndSourceAt(timeline, x);
  const last = x >= timeline.length - ED_EXP_FRAME_MS / 2000;
  const gain = computeFrameCompositorState(proj, want).audioGain;
  if (_edGainNode) _edGainNode.gain.value = gain;
  if (r.mix) r.mix.gain.value = gain;
  const inStep = !r.hidden && edExpSteer(r, want);
  if (!r.open && inStep && !last) {
    edExpSetRecording(r, true);
    edExpDrawFrame(r, want);
    edExpPlay(r);
  } else if (r.open && inStep && !last && performance.now() >= r.frameDue - ED_EXP_FRAME_EARLY_MS) {
    edExpDrawFrame(r, want);
  }
  edExpSetProgress(Math.min(99, Math.max(0, Math.round(((want - tIn) / span) * 100))));
  return last;
}

// Stops the recording after the range's end. Its sound ends there by itself, on the audio clock
// (the sound's sources and the silent one stop there). The recorder is stopped only once it has
// encoded the pictures the page pushed: a busy machine's encoder runs several pictures behind, and
// the recorder drops those it has not finished when it stops.
async function edExpFinishRecording(r) {
  r.finishing = true;
  const soundEnd = r.open ? r.runStart + Math.max(0, r.plan.timeline.length - r.done) : 0;
  if (r.recorder) await Promise.race([edExpAwaitEncoded(r, soundEnd), r.failed]);
  r.recordedMs = Math.min(edExpFileTime(r), r.plan.timeline.length) * 1000;
  if (r.open) r.done = edExpFileTime(r);
  r.open = false;
  edExpEndSound(r);
  if (r.recorder) r.recorder.stop();
}

// Answers once the recorder has handed over every picture but its last, which its stop writes:
// an MP4 muxer writes a picture only when the next one comes (to know its length), so a chunk
// that comes after the sound's end (at `soundEnd` on the render's clock) and brings no picture
// says that the encoder has none left. Also once no chunk has come for the stall's bound; at
// once for a recording whose chunks are not read here (not an MP4) and for a recorder that has
// handed over nothing (WebKitGTK's without a video encoder: its pipeline, left running without
// pictures, aborted the page's web process in GStreamer 1.22's videorate when it stopped).
function edExpAwaitEncoded(r, soundEnd) {
  if (!r.chunks.length || !/^video\/mp4/.test(String(r.recorder.mimeType || r.format.type))) return Promise.resolve();
  return new Promise((resolve) => {
    let timer = 0;
    const finish = () => {
      clearTimeout(timer);
      r.recorder.removeEventListener("dataavailable", onData);
      resolve();
    };
    const onData = async (ev) => {
      clearTimeout(timer);
      timer = setTimeout(finish, ED_EXP_STALL_MS);
      const late = edExpClock(r) >= soundEnd;
      const id = await edExpVideoTrackId(r);
      const bytes = new Uint8Array(await ev.data.arrayBuffer());
      if (late && (id === null || edMp4ChunkVideoFrames(bytes, id) === 0)) finish();
    };
    timer = setTimeout(finish, ED_EXP_STALL_MS);
    r.recorder.addEventListener("dataavailable", onData);
  });
}

// The recording's video track, from the movie box of its first chunk; null without one.
async function edExpVideoTrackId(r) {
  if (r.videoTrackId === undefined) {
    const tracks = r.chunks.length ? edMp4Tracks(new Uint8Array(await r.chunks[0].arrayBuffer())) : null;
    const video = tracks && tracks.find((t) => t.kind === "vide");
    r.videoTrackId = video ? video.id : null;
  }
  return r.videoTrackId;
}

// Plays the range and draws it; answers once the range's end is drawn and the recording
// stopped. The file's time is the render's clock while the recording runs, and the picture
// follows it: one output frame per 1/30 s of the page's time, whatever the display's rate, on a
// fixed grid; a display frame that comes late pushes no later frame back; after a stall the grid
// starts again from now rather than drawing the missed frames in a burst.
async function edExpPlayRange(r) {
  r.live = true;
  const done = new Promise((resolve) => {
    const step = () => {
      r.rafId = 0;
      r.steps++;
      let last;
      try {
        last = edExpRenderStep(r);
      } catch (e) {
        r.fail(e); // a recorder that would not start
        return;
      }
      if (!last) {
        r.rafId = requestAnimationFrame(step);
        return;
      }
      r.live = false;
      r.video.pause();
      edExpFinishRecording(r).then(resolve, r.fail);
    };
    r.rafId = requestAnimationFrame(step);
  });
  await Promise.race([done, r.failed]);
  await Promise.race([r.stopped, r.failed]);
}

// The recording's bytes and container, checked: not empty, holding frames, and what it kept
// of the frames its time asked for said (before the file is saved: a render under load keeps
// only the frames it could draw).
async function edExpTakeRecording(r) {
  const type = r.format.type || "video/webm";
  const bytes = new Uint8Array(await new Blob(r.chunks, { type }).arrayBuffer());
  const made = String(r.recorder.mimeType || "");
  if (bytes.length === 0)
    throw new Error("The media recorder delivered an empty recording (" + (made || type) + "). " + ED_EXP_EMPTY_RECORDING + ".");
  // The container the recorder actually wrote (its own default may differ from the guess).
  const ext = /^(video|audio)\/mp4/.test(made) ? "mp4" : /^(video|audio)\/webm/.test(made) ? "webm" : r.format.ext;
  if (!edExpHoldsFrames(bytes, ext))
    throw new Error("The media recorder delivered only the file's headers, no frames (" + bytes.length + " bytes, " +
      (made || type) + ")");
  if (ext === "mp4") edMp4HoldLastPicture(bytes);
  edExpSayKept(r, edExpVideoFrames(bytes, ext));
  return { bytes, ext };
}

// Says what the file kept of the frames the render's time asked for (throws where it kept none).
function edExpSayKept(r, frames) {
  const shortfall = edExpFrameShortfall(frames, r.recordedMs, r.drawn);
  if (shortfall) {
    setText("ed-exp-status", shortfall + " Saving file...");
    showToast(shortfall, true);
  }
}

// The MP4 of a render that encoded itself: its pictures, each lasting until the next one's time
// and the last until the sound's end, and the range's sound, encoded now from the decoded clip.
// An encoder that gave back fewer pictures than it took fails the render.
async function edExpTakeEncoded(r) {
  const { proj, timeline, codecs, cw, ch } = r.plan;
  const video = await Promise.race([edEncFinishVideo(r.encoder), r.failed]);
  const count = edExpPictureCount(timeline.length);
  if (!video.avcC || video.pictures.length !== count)
    throw new Error("The render's video encoder gave back " + video.pictures.length + " of its " + count + " pictures");
  const gainAt = (x) => computeFrameCompositorState(proj, edSndSourceAt(timeline, x)).audioGain;
  const sound = await Promise.race([edEncSound(codecs.sound, r.sound, timeline, gainAt), r.failed]);
  const end = (sound.length / sound.sampleRate) * 1e6;
  const bytes = edMuxMp4({ width: cw, height: ch, avcC: video.avcC, pictures: video.pictures, end }, sound);
  return { bytes, ext: "mp4" };
}

// Renders the project's range and saves the file through the back end; answers the written
// path. Where the engine has the encoders, every picture of the range is drawn and encoded apart
// from any clock (edExpRenderPictures); elsewhere the stage plays the range in real time and its
// media recorder records what the page draws.
async function renderFullCompositedExport(proj, exportName) {
  const plan = edExpPlanRender(proj);
  // The editor's sound starts (its context resumed) within the action that started the render:
  // WebKitGTK lets a page start sound only there, not after the wait for the encoders' answer.
  // Only the media recorder's road plays sound; an engine with the encoders' classes takes the
  // other road unless it refuses their configurations.
  if (!edEncClasses()) ensureEditorAudioGraph();
  const r = edExpNewRender(await edExpChooseEncoding(plan));
  state.edExport.render = r;
  try {
    document.body.classList.add("ed-exp-rendering");
    let recording;
    if (plan.codecs) {
      await edExpOpenEncoders(r);
      await edExpRenderPictures(r);
      setText("ed-exp-status", "Saving file...");
      edExpSetProgress(100);
      recording = await edExpTakeEncoded(r);
    } else {
      r.stream = await edExpOpenStream(r);
      edExpStartWatchdog(r);
      edExpHoldWhileHidden(r);
      await edExpCueStage(r);
      await edExpPlayRange(r);
      clearInterval(r.watchdog);
      setText("ed-exp-status", "Saving file...");
      edExpSetProgress(100);
      recording = await edExpTakeRecording(r);
    }
    edExpCleanup(r);
    return await invoke("save_rendered_edit", {
      bytes: recording.bytes, projectName: exportName, extension: recording.ext, outputDirectory: edExpOutputDirectory(),
    });
  } finally {
    edExpCleanup(r);
  }
}

// The render's own encoders and where its pictures come from: the clip's samples through the
// engine's decoder where it has one for them, else the stage video, sought to each picture.
// Each picture is read back from the canvas for its encoder: a canvas kept for reading takes
// WebKitGTK 20 to 60 ms a picture, where its first read of a plain one held the page 2.6 s. The
// canvas is out of the viewport, where nothing shows it (a recorder's canvas is in view for
// Chromium to capture it).
async function edExpOpenEncoders(r) {
  r.canvas = edCompDrawingCanvas(r.plan.cw, r.plan.ch);
  r.ctx = r.canvas.getContext("2d", { willReadFrequently: true });
  r.encoder = edEncOpenVideo(r.plan.codecs.video, r.fail);
  await edExpOpenSound(r);
  r.frames = await edEncOpenFrames(r.track);
  if (!r.frames) r.video.pause();
}

// The pictures of a file `length` seconds long: one every 1/30 s from 0 while short of its end.
function edExpPictureCount(length) {
  return Math.max(1, Math.ceil(length * ED_EXP_FPS - 1e-6));
}

// Draws and encodes every picture of the range: picture i, at file time i/30, shows the clip's
// picture at the source time that file time names, whatever the time it takes. The page gets its
// turn after a drawing or an encoding once the loop has held it ED_ENC_TURN_MS (WebKitGTK, drawing
// without a GPU, takes up to 200 ms for one): a turn after each of them cost WebKitGTK about half
// of a 1080p render's time on two cores. Its progress moves every ED_EXP_PROGRESS_MS.
async function edExpRenderPictures(r) {
  const { timeline, proj, cw, ch } = r.plan;
  const count = edExpPictureCount(timeline.length);
  const turn = edEncTurns();
  let shown = -Infinity;
  for (let i = 0; i < count; i++) {
    const x = i / ED_EXP_FPS;
    const t = edSndSourceAt(timeline, x);
    const picture = await Promise.race([r.frames ? edEncFrameAt(r.frames, Math.round(t * 1e6)) : edExpStagePicture(r, t),
      r.failed]);
    drawEditorFrameToCanvas(r.ctx, cw, ch, picture, proj, t);
    r.drawn++;
    await turn();
    await Promise.race([edEncRoom(r.encoder), r.failed]);
    edEncPicture(r.encoder, r.canvas, Math.round(x * 1e6));
    if (performance.now() - shown >= ED_EXP_PROGRESS_MS) {
      shown = performance.now();
      edExpSetProgress(Math.min(99, Math.floor(((i + 1) / count) * 100)));
    }
    await turn();
  }
}

// The stage video showing the clip's picture at source time t: sought to it and drawn once it
// shows it. Where the clip's picture times are known (r.track), a picture already shown is not
// sought again and the seek goes to the middle of the picture's time, clear of its neighbours.
async function edExpStagePicture(r, t) {
  const video = r.video;
  let to = t;
  // The span of source time (s) whose picture is wanted, where the clip's picture times are known.
  let span = null;
  const samples = r.track && r.track.samples;
  if (samples) {
    if (!r.stageTimes) r.stageTimes = samples.map((s) => s.time).sort((a, b) => a - b);
    const times = r.stageTimes;
    const us = Math.round(t * 1e6);
    let k = 0;
    while (k + 1 < times.length && times[k + 1] <= us + 2) k++;
    if (k === r.stageShown) return video;
    const end = k + 1 < times.length ? times[k + 1] : times[k] + 1e6 / ED_EXP_FPS;
    r.stageShown = k;
    to = (times[k] + end) / 2e6;
    span = [times[k] / 1e6 - 0.001, end / 1e6 - 0.001];
  } else if (r.stageShown === t) {
    return video;
  } else {
    r.stageShown = t;
  }
  // Drawn once the seek has ended and the video presents the picture: the engine names each
  // picture it presents (requestVideoFrameCallback, asked before the seek, so a picture shown
  // before the seek's end is seen too). A picture of another time is not drawn: a seek that
  // shows none of the wanted span for a while is made again.
  const shown = new Promise((resolve) => {
    if (typeof video.requestVideoFrameCallback !== "function") {
      video.addEventListener("seeked", () => resolve(), { once: true });
      return;
    }
    let sought = false;
    let presented = false;
    let retry = null;
    const settle = () => {
      if (!sought || !presented) return;
      clearTimeout(retry);
      resolve();
    };
    const watch = (now, meta) => {
      if (!span || (meta.mediaTime >= span[0] && meta.mediaTime < span[1])) {
        presented = true;
        return settle();
      }
      video.requestVideoFrameCallback(watch);
    };
    video.requestVideoFrameCallback(watch);
    const onSeeked = () => {
      sought = true;
      settle();
      if (presented) return;
      clearTimeout(retry);
      retry = setTimeout(() => {
        if (presented) return;
        sought = false;
        video.addEventListener("seeked", onSeeked, { once: true });
        video.currentTime = to;
      }, ED_EXP_SHOWN_MS);
    };
    video.addEventListener("seeked", onSeeked, { once: true });
  });
  video.currentTime = to;
  const stalled = sleep(ED_EXP_STALL_MS).then(() => {
    throw new Error("The render stalled: the stage video did not show its picture at " + to.toFixed(3) + " s within 5 seconds");
  });
  await Promise.race([shown, stalled, r.failed]);
  return video;
}

// Draws one export frame of the project at source time t into a canvas of cw × ch pixels.
function drawEditorFrameToCanvas(ctx, cw, ch, videoEl, proj, t) {
  ctx.save();
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, cw, ch);
  const st = computeFrameCompositorState(proj, t, { width: cw, height: ch });
  // The picture is the stage video or one of the clip's decoded pictures (a VideoFrame).
  const decoded = typeof VideoFrame !== "undefined" && videoEl instanceof VideoFrame;
  const vw = (videoEl && (decoded ? videoEl.displayWidth : videoEl.videoWidth)) || 1920;
  const vh = (videoEl && (decoded ? videoEl.displayHeight : videoEl.videoHeight)) || 1080;
  const b = Math.min(cw / vw, ch / vh);
  const dw = vw * b;
  const dh = vh * b;
  let filter = computeEditorFilterString(proj);
  if (st.extraBlur > 0.1) filter = (filter ? filter + " " : "") + "blur(" + st.extraBlur.toFixed(1) + "px)";
  ctx.filter = filter || "none";
  ctx.globalAlpha = Math.min(1, Math.max(0, st.opacity));
  const tf = proj.transform || {};
  // The offsets in the compositor's unit (the frame's width ÷ 640), as the stage places them.
  ctx.translate(cw / 2 + st.offsetX, ch / 2 + st.offsetY);
  ctx.rotate(((toNumber(tf.rotate) + st.rotDelta) * Math.PI) / 180);
  const k = (toNumber(tf.scale, 100) / 100) * st.scaleMul;
  ctx.scale(tf.flipH ? -k : k, tf.flipV ? -k : k);
  if (videoEl && (decoded || videoEl.readyState >= 2)) {
    try {
      ctx.drawImage(videoEl, -dw / 2, -dh / 2, dw, dh);
    } catch (e) { /* a frame that cannot be drawn stays black */ }
  }
  ctx.restore();

  const effect = proj.effect || {};
  const intensity = toNumber(effect.intensity, 60);
  const v = Math.max(toNumber(proj.adjust && proj.adjust.vignette) / 100, effect.type === "vignette" ? intensity / 100 : 0);
  if (v > 0.01) {
    const g = ctx.createRadialGradient(cw / 2, ch / 2, 0.25 * cw, cw / 2, ch / 2, 0.68 * cw);
    g.addColorStop(0, "rgba(0,0,0,0)");
    g.addColorStop(1, "rgba(0,0,0," + (0.85 * v).toFixed(2) + ")");
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, cw, ch);
  }
  if (effect.type === "letterbox" && intensity > 0) {
    const bar = Math.round(ch * (0.06 + (0.08 * intensity) / 100));
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, cw, bar);
    ctx.fillRect(0, ch - bar, cw, bar);
  }
  if (effect.type === "scanlines" && intensity > 0) {
    ctx.fillStyle = "rgba(0,0,0," + ((0.32 * intensity) / 100).toFixed(2) + ")";
    for (let y = 0; y < ch; y += 4) ctx.fillRect(0, y, cw, 2);
  }
  if (st.overlay && st.overlay.alpha > 0.01) {
    ctx.save();
    ctx.globalAlpha = Math.min(1, Math.max(0, st.overlay.alpha));
    ctx.fillStyle = st.overlay.color;
    ctx.fillRect(0, 0, cw, ch);
    ctx.restore();
  }
  for (const layer of proj.textLayers || []) {
    if (layer && toNumber(layer.start) <= t && t <= toNumber(layer.end)) edExpDrawText(ctx, cw, ch, layer, t);
  }
}

// One text layer: the box the stage shows at t (computeTextLayerBox), in the frame's pixels.
function edExpDrawText(ctx, cw, ch, layer, t) {
  const box = computeTextLayerBox(layer, t, cw, ctx);
  ctx.save();
  ctx.globalAlpha = box.opacity;
  ctx.translate((toNumber(layer.x, 50) / 100) * cw, (toNumber(layer.y, 50) / 100) * ch + box.shift);
  ctx.scale(box.scale, box.scale);
  if (box.background) {
    ctx.fillStyle = box.background;
    ctx.beginPath();
    if (typeof ctx.roundRect === "function") ctx.roundRect(-box.width / 2, -box.height / 2, box.width, box.height, box.radius);
    else ctx.rect(-box.width / 2, -box.height / 2, box.width, box.height);
    ctx.fill();
  }
  if (box.shadow) {
    ctx.shadowColor = box.shadow.color;
    ctx.shadowBlur = box.shadow.blur;
    ctx.shadowOffsetY = box.shadow.offsetY;
  }
  ctx.fillStyle = box.color;
  ctx.textAlign = "center";
  // Each line's baseline where a line box of the page puts it: the font's ascent and
  // descent centred in the line height.
  const m = ctx.measureText(box.lines.join("") || " ");
  const ascent = m.fontBoundingBoxAscent;
  const descent = m.fontBoundingBoxDescent;
  const metrics = Number.isFinite(ascent) && Number.isFinite(descent);
  ctx.textBaseline = metrics ? "alphabetic" : "middle";
  const baseline = metrics ? (box.lineHeight - ascent - descent) / 2 + ascent : box.lineHeight / 2;
  const top = -box.height / 2 + box.padY;
  box.lines.forEach((line, i) => ctx.fillText(line, 0, top + i * box.lineHeight + baseline));
  ctx.restore();
}

function wireEditorExport() {
  document.addEventListener("click", (ev) => {
    const target = ev.target && ev.target.closest ? ev.target.closest("#ed-export-btn, #ed-exp-close, #ed-exp-cancel, #ed-exp-start") : null;
    if (!target) {
      if (ev.target && ev.target.id === "ed-export-modal") closeExportModal();
      return;
    }
    if (target.id === "ed-export-btn") edExpOpenModal();
    else if (target.id === "ed-exp-start") edExpRun();
    else closeExportModal();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && edExpModalOpen()) {
      e.stopImmediatePropagation();
      closeExportModal();
    }
  }, true);
}
