// The render's own encoders and decoder, where the engine has WebCodecs: each drawn picture is
// encoded with the file time it is due at, the clip's pictures are decoded from its own samples,
// and the range's sound is rendered apart from any clock (offline, through the same pieces and
// rate the render plays) and encoded whole. A media recorder stamps each picture when it takes
// it, which on a busy machine is up to a second after the picture was due; here no time in the
// file is one the page did not set. The sound's loops hand the page its turn between pieces.
// Needs: edSndPlay, errorText, sleep. Plain page-global functions; the page's single thread.
// Prefix: edEnc.
// Provides: edEncConfigs, edEncOpenVideo, edEncPicture, edEncRoom, edEncFinishVideo, edEncCloseVideo, edEncSound,
// edEncOpusSamples, edEncTrackRange, edEncOpenFrames, edEncFrameAt, edEncCloseFrames, edEncTurns,
// edEncClasses.

// H.264 profiles in order of preference (constrained baseline, then main; level 4.0 takes a
// 1080 × 1080 frame), and the sound's encoding. The video encoder runs in its real-time mode,
// which hands each picture back in the order it was given (no reordered pictures: the file's
// sample table has no composition offsets).
const ED_ENC_VIDEO_CODECS = ["avc1.42E028", "avc1.4d0028"];
const ED_ENC_SOUND_RATE = 48000;
const ED_ENC_SOUND_CHANNELS = 2;
const ED_ENC_SOUND_BPS = 128000;
// A key picture every second of the file.
const ED_ENC_KEY_US = 1000000;
// Pictures waiting for the encoder beyond which the render waits before it draws the next: each
// holds a frame's pixels.
const ED_ENC_QUEUE = 8;
// The sound's project gain is followed in steps of this many seconds.
const ED_ENC_GAIN_STEP_S = 0.01;
// The longest a loop of the render holds the page's thread before it gives the page its turn.
const ED_ENC_TURN_MS = 30;

// Answers after the page has had its turn: a message to itself, which, unlike a timer, a hidden
// page does not hold back.
function edEncYield() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  });
}

// A loop's turns: the function answered, awaited at each step, gives the page its turn once the
// loop has held it ED_ENC_TURN_MS since the last.
function edEncTurns() {
  let since = performance.now();
  return async () => {
    if (performance.now() - since < ED_ENC_TURN_MS) return;
    await edEncYield();
    since = performance.now();
  };
}

async function edEncSupported(Encoder, config) {
  try {
    return (await Encoder.isConfigSupported(config)).supported === true;
  } catch (e) {
    return false;
  }
}

// Whether the engine has the classes a render with its own encoders uses.
function edEncClasses() {
  return typeof VideoEncoder !== "undefined" && typeof AudioEncoder !== "undefined" && typeof VideoFrame !== "undefined" &&
    typeof AudioData !== "undefined" && typeof OfflineAudioContext !== "undefined";
}

// The encoders' configurations for a cw × ch render at `bps`: null where the engine has no
// video or sound encoder of these codecs (the media recorder records instead).
async function edEncConfigs(cw, ch, bps, fps) {
  if (!edEncClasses()) return null;
  const sound = { codec: "opus", sampleRate: ED_ENC_SOUND_RATE, numberOfChannels: ED_ENC_SOUND_CHANNELS,
    bitrate: ED_ENC_SOUND_BPS };
  if (!(await edEncSupported(AudioEncoder, sound))) return null;
  for (const codec of ED_ENC_VIDEO_CODECS) {
    const video = { codec, width: cw, height: ch, bitrate: bps, framerate: fps, avc: { format: "avc" },
      latencyMode: "realtime" };
    if (await edEncSupported(VideoEncoder, video)) return { video, sound };
  }
  return null;
}

// An encoder's chunk as bytes of its own.
function edEncBytes(chunk) {
  const data = new Uint8Array(chunk.byteLength);
  chunk.copyTo(data);
  return data;
}

function edEncDescription(config) {
  const d = config && config.description;
  if (!d) return null;
  return ArrayBuffer.isView(d) ? new Uint8Array(d.buffer, d.byteOffset, d.byteLength).slice() : new Uint8Array(d).slice();
}

// A video encoder over `config` gathering its pictures ({time, key, data}); `fail` takes its
// error.
function edEncOpenVideo(config, fail) {
  const v = { pictures: [], avcC: null, width: config.width, height: config.height, last: -1, lastKey: -Infinity };
  v.encoder = new VideoEncoder({
    output: (chunk, meta) => {
      const avcC = edEncDescription(meta && meta.decoderConfig);
      if (avcC) v.avcC = avcC;
      v.pictures.push({ time: chunk.timestamp, key: chunk.type === "key", data: edEncBytes(chunk) });
    },
    error: (e) => fail(new Error("The render's video encoder failed: " + errorText(e))),
  });
  v.encoder.configure(config);
  return v;
}

// Answers once the encoder has room for another picture (or has failed or closed).
async function edEncRoom(v) {
  while (v.encoder.state === "configured" && v.encoder.encodeQueueSize >= ED_ENC_QUEUE) await sleep(ED_ENC_DECODE_LOOK_MS);
}

// Encodes the canvas's picture as the file's picture from `us` microseconds on (the first one
// from 0: it starts the file); answers whether it was taken (not when its time is not past the
// last one's, nor once the encoder has failed).
function edEncPicture(v, canvas, at) {
  const us = v.last < 0 ? 0 : at;
  if (us <= v.last || v.encoder.state !== "configured") return false;
  const frame = new VideoFrame(canvas, { timestamp: us });
  const key = us - v.lastKey >= ED_ENC_KEY_US;
  try {
    v.encoder.encode(frame, { keyFrame: key });
  } finally {
    frame.close();
  }
  if (key) v.lastKey = us;
  v.last = us;
  return true;
}

// Answers once every picture taken is encoded; refuses pictures handed back out of time order.
async function edEncFinishVideo(v) {
  if (v.encoder.state === "configured") await v.encoder.flush();
  edEncCloseVideo(v);
  if (v.pictures.some((p, i) => i > 0 && p.time <= v.pictures[i - 1].time))
    throw new Error("The render's video encoder reordered its pictures, which this file cannot hold");
  return v;
}

function edEncCloseVideo(v) {
  if (v && v.encoder.state !== "closed") v.encoder.close();
}

// The range's sound as the file holds it: `buffer` (the decoded clip, null for silence) through
// the timeline's pieces at its rate, at each moment with the gain `gainAt(file seconds)`,
// rendered offline and encoded as Opus. Answers {sampleRate, channels, preSkip, packets
// ([{data, frames}]), length (samples, its encoder's priming not counted)}.
async function edEncSound(config, buffer, timeline, gainAt) {
  const { sampleRate, numberOfChannels: channels } = config;
  const length = Math.max(1, Math.round(timeline.length * sampleRate));
  const ctx = new OfflineAudioContext(channels, length, sampleRate);
  const gain = ctx.createGain();
  gain.connect(ctx.destination);
  const steps = Math.ceil(timeline.length / ED_ENC_GAIN_STEP_S) + 1;
  const curve = new Float32Array(steps);
  const turn = edEncTurns();
  for (let i = 0; i < steps; i++) {
    curve[i] = gainAt(Math.min(timeline.length, i * ED_ENC_GAIN_STEP_S));
    await turn();
  }
  gain.gain.setValueCurveAtTime(curve, 0, (steps - 1) * ED_ENC_GAIN_STEP_S);
  if (buffer) edSndPlay(ctx, buffer, timeline, 0, 0, gain);
  const rendered = await ctx.startRendering();
  return edEncSoundPackets(config, rendered);
}

// The length of an Opus packet in samples at `sampleRate`, from its table-of-contents byte: the
// frame size its configuration names (SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT 2.5/5/10/20 ms)
// times its frame count (code 0 one frame, 1 and 2 two, 3 the count in the next byte). 0 for a
// packet too short to say. An encoder's chunk carries a duration of its own, but WebKitGTK gives
// there the length of the piece it was fed, not of the packet.
function edEncOpusSamples(packet, sampleRate) {
  if (!packet.length) return 0;
  const config = packet[0] >> 3;
  const code = packet[0] & 3;
  // The frame size in tenths of a millisecond.
  const tenths = config < 12 ? [100, 200, 400, 600][config & 3] : config < 16 ? [100, 200][config & 1] : [25, 50, 100, 200][config & 3];
  let count = code === 0 ? 1 : code < 3 ? 2 : -1;
  if (count < 0) {
    if (packet.length < 2) return 0;
    count = packet[1] & 0x3f;
  }
  return (tenths * count * sampleRate) / 10000;
}

// Encodes a rendered sound in half-second pieces, the page getting its turn after each.
async function edEncSoundPackets(config, rendered) {
  const { sampleRate, numberOfChannels: channels } = config;
  const out = { sampleRate, channels, preSkip: 0, packets: [], length: rendered.length };
  let failure = null;
  const encoder = new AudioEncoder({
    output: (chunk, meta) => {
      const head = edEncDescription(meta && meta.decoderConfig);
      // The Opus identification header: "OpusHead", version, channels, then the pre-skip (little-endian).
      if (head && head.length >= 12) out.preSkip = head[10] | (head[11] << 8);
      const data = edEncBytes(chunk);
      out.packets.push({ data, frames: edEncOpusSamples(data, sampleRate) });
    },
    error: (e) => { failure = e; },
  });
  encoder.configure(config);
  const step = sampleRate / 2;
  for (let from = 0; from < rendered.length; from += step) {
    const n = Math.min(step, rendered.length - from);
    const data = new Float32Array(n * channels);
    for (let c = 0; c < channels; c++) data.set(rendered.getChannelData(c).subarray(from, from + n), c * n);
    const piece = new AudioData({ format: "f32-planar", sampleRate, numberOfFrames: n, numberOfChannels: channels,
      timestamp: Math.round((from * 1e6) / sampleRate), data });
    encoder.encode(piece);
    piece.close();
    await edEncYield();
  }
  await encoder.flush().catch((e) => { failure = failure || e; });
  if (encoder.state !== "closed") encoder.close();
  if (failure) throw new Error("The render's sound encoder failed: " + errorText(failure));
  return out;
}

// Chunks queued in the decoder (a decoder hands a picture back only once it has the ones after it
// that it needs), and decoded pictures held ahead of the one a render draws: the decoder decodes
// them on its own thread while the page draws and encodes.
const ED_ENC_DECODE_AHEAD = 6;
const ED_ENC_PICTURES_AHEAD = 4;
// How long the decoder is waited for between two looks, when it signals nothing.
const ED_ENC_DECODE_LOOK_MS = 10;
// A decoder that hands back no picture for this long while it has chunks to decode has stalled.
const ED_ENC_DECODE_STALL_MS = 10000;
// A source time (µs) within this much of a picture's start shows that picture: the times of the
// range and of the clip's pictures are each rounded to microseconds.
const ED_ENC_TIME_SLACK_US = 2;

// The samples of `track` (edMp4VideoSamples') a render from `fromUs` to `toUs` of the clip's time
// decodes, each with its bytes (`data`, copied out of the file's `bytes`): from the key sample
// before `fromUs` to the key sample after `toUs`.
function edEncTrackRange(track, bytes, fromUs, toUs) {
  const { samples } = track;
  let first = 0;
  for (let i = 0; i < samples.length && samples[i].time <= fromUs + ED_ENC_TIME_SLACK_US; i++) if (samples[i].key) first = i;
  let end = first + 1;
  while (end < samples.length && !(samples[end].key && samples[end].time > toUs)) end++;
  const kept = samples.slice(first, end).map((s) => Object.assign({}, s, { data: bytes.slice(s.offset, s.offset + s.size) }));
  return Object.assign({}, track, { samples: kept });
}

// The clip's pictures from its own samples (edEncTrackRange's `track`), through a WebCodecs decoder; null where the engine has no decoder for them. Answers the
// picture a time shows with edEncFrameAt.
async function edEncOpenFrames(track) {
  if (!track || typeof VideoDecoder === "undefined") return null;
  const config = { codec: track.codec, description: track.description, codedWidth: track.width, codedHeight: track.height };
  try {
    if (!(await VideoDecoder.isConfigSupported(config)).supported) return null;
  } catch (e) {
    return null;
  }
  const src = { track, config, decoder: null, next: 0, frames: [], shown: null, flushed: false, flushing: null, failure: null,
    wake: null, lastOutput: 0 };
  src.open = () => {
    src.decoder = new VideoDecoder({
      output: (frame) => {
        src.frames.push(frame);
        src.lastOutput = performance.now();
        edEncWake(src);
      },
      error: (e) => {
        src.failure = e;
        edEncWake(src);
      },
    });
    src.decoder.configure(config);
  };
  src.open();
  return src;
}

function edEncWake(src) {
  const wake = src.wake;
  src.wake = null;
  if (wake) wake();
}

// Decodes from the key sample before time `us` on, with no picture held (a jump over samples the
// next picture does not need).
function edEncRestart(src, us) {
  const { samples } = src.track;
  let key = 0;
  for (let i = 0; i < samples.length && samples[i].time <= us + ED_ENC_TIME_SLACK_US; i++) if (samples[i].key) key = i;
  edEncCloseFrames(src);
  src.failure = null;
  src.flushed = false;
  src.flushing = null;
  src.next = key;
  src.open();
}

// The clip's picture shown at `us` µs of its time: the last whose time is not past `us` (the first
// picture before the clip's first time). It stays the source's until the next call, which may
// close it. The pictures are asked for in rising times.
async function edEncFrameAt(src, us) {
  const { samples } = src.track;
  // The key sample before `us`, when it is past the samples fed: the ones between are not needed.
  let key = -1;
  for (let i = src.next; i < samples.length && samples[i].time <= us + ED_ENC_TIME_SLACK_US; i++) if (samples[i].key) key = i;
  if (key > src.next) edEncRestart(src, us);
  src.lastOutput = performance.now();
  for (;;) {
    if (src.failure) throw new Error("The render could not decode its clip: " + errorText(src.failure));
    src.frames.sort((a, b) => a.timestamp - b.timestamp);
    // Pictures before the one shown at `us` are done with.
    while (src.frames.length && src.frames[0].timestamp <= us + ED_ENC_TIME_SLACK_US) {
      if (src.shown) src.shown.close();
      src.shown = src.frames.shift();
    }
    if (src.frames.length || src.flushed) break;
    if (src.next < samples.length && src.decoder.decodeQueueSize < ED_ENC_DECODE_AHEAD) {
      edEncFeed(src);
      continue;
    }
    if (src.next >= samples.length && !src.flushing) {
      // A flush of a decoder closed since (a restart) answers nothing here.
      const decoder = src.decoder;
      const mine = () => src.decoder === decoder;
      src.flushing = decoder.flush().then(() => { if (mine()) src.flushed = true; },
        (e) => { if (mine()) src.failure = src.failure || e; }).finally(() => edEncWake(src));
    }
    if (performance.now() - src.lastOutput > ED_ENC_DECODE_STALL_MS)
      throw new Error("The render's video decoder gave no picture for " + ED_ENC_DECODE_STALL_MS / 1000 + " s");
    await new Promise((resolve) => {
      src.wake = resolve;
      setTimeout(() => edEncWake(src), ED_ENC_DECODE_LOOK_MS);
    });
  }
  const picture = src.shown || src.frames[0];
  if (!picture) throw new Error("The render's clip has no picture to show");
  while (src.next < samples.length && src.decoder.decodeQueueSize < ED_ENC_DECODE_AHEAD &&
    src.frames.length < ED_ENC_PICTURES_AHEAD) edEncFeed(src);
  return picture;
}

// Hands the decoder its next sample.
function edEncFeed(src) {
  const s = src.track.samples[src.next++];
  src.decoder.decode(new EncodedVideoChunk({ type: s.key ? "key" : "delta", timestamp: s.time, data: s.data }));
}

// Ends the decoder and the pictures it holds.
function edEncCloseFrames(src) {
  if (!src) return;
  for (const frame of src.frames) frame.close();
  src.frames = [];
  if (src.shown) src.shown.close();
  src.shown = null;
  if (src.decoder && src.decoder.state !== "closed") src.decoder.close();
}
