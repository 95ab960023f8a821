// The rendered edit's sound and the clock the render follows. The range's sound is decoded from
// the stage clip and played on the audio context's clock from the moment the recording runs, in
// the range's kept pieces (its removed segments left out) at the project's rate: a sound at x
// seconds of the range is then at x seconds of the file whatever the page's thread was doing
// when it played. The stage video's own sound is not used for the file: it reached the
// recording only from the display frame in which the page saw the stage move, seconds into the
// range on a busy machine, and stopped with every stall of the stage. While a render records,
// a silent source also plays into the graph's stream destination: Chromium's destination
// hands the recorder no samples while nothing plays into it, and the recorder, which stamps
// samples with the time they arrive, then ended the sound track early.
// Needs: toNumber, sleep. Plain page-global functions; the page's single thread.
// Prefix: edSnd.
// Provides: edSndTimeline, edSndSourceAt, edSndRead, edSndLoad, edSndPlay, edSndStop, edSndKeepFed.

// The range [tIn, tOut) without its removed segments, as pieces in file order: {from, to} in
// source seconds and `at`, where the piece starts in the file; `length` the file's seconds.
function edSndTimeline(proj, tIn, tOut, rate) {
  const removed = (proj.deletedRanges || []).filter((d) => d && toNumber(d.end) - 0.04 > toNumber(d.start))
    .map((d) => [toNumber(d.start), toNumber(d.end)]).sort((a, b) => a[0] - b[0]);
  const pieces = [];
  let at = tIn;
  for (const [start, end] of removed) {
    if (end <= at || start >= tOut) continue;
    if (start > at) pieces.push({ from: at, to: start });
    at = Math.max(at, end);
  }
  if (at < tOut) pieces.push({ from: at, to: tOut });
  let file = 0;
  for (const piece of pieces) {
    piece.at = file;
    file += (piece.to - piece.from) / rate;
  }
  return { pieces, length: file, rate };
}

// The source time shown at file time x (the range's end past the last piece).
function edSndSourceAt(timeline, x) {
  const { pieces, rate } = timeline;
  for (const piece of pieces) {
    if (x < piece.at + (piece.to - piece.from) / rate) return piece.from + Math.max(0, x - piece.at) * rate;
  }
  return pieces.length ? pieces[pieces.length - 1].to : 0;
}

// A decode of the clip's sound that has not answered after this long (plus the per-MB time
// below) gets a second decode beside it, and one that has not answered after twice that fails
// the render. WebKitGTK decodes in a GStreamer pipeline of each context's own, which now and then
// stalls and never answers; a fresh context decodes in a pipeline of its own.
const ED_SND_DECODE_MS = 8000;
const ED_SND_DECODE_MS_PER_MB = 1000;

// The clip's bytes, from an imported file or the address the stage plays.
async function edSndRead(source) {
  try {
    if (source instanceof Blob) return await source.arrayBuffer();
    const answer = await fetch(source);
    if (!answer.ok) throw new Error("answer " + answer.status);
    return await answer.arrayBuffer();
  } catch (e) {
    throw new Error("The clip's sound could not be read for the render: " + (e && e.message ? e.message : String(e)));
  }
}

// The clip's sound, decoded at the audio context's rate, from `source`: an imported file, or
// the address the stage plays (its bytes `read` already, where they are: the decode takes them).
// Null for a clip without sound (no track a context can decode: the render is silent, as the
// stage is).
async function edSndLoad(ctx, source, read) {
  const bytes = read || (await edSndRead(source));
  const bound = ED_SND_DECODE_MS + (bytes.byteLength / 1048576) * ED_SND_DECODE_MS_PER_MB;
  const silent = Symbol("no answer");
  const decode = (context, data) => context.decodeAudioData(data).catch(() => null);
  const decodes = [decode(ctx, bytes)];
  let sound = await Promise.race([decodes[0], sleep(bound).then(() => silent)]);
  if (sound === silent) {
    // The decode's bytes went to its context: the second one reads them again.
    decodes.push(edSndRead(source).then((again) => decode(new OfflineAudioContext(1, 1, ctx.sampleRate), again)));
    sound = await Promise.race([...decodes, sleep(bound).then(() => silent)]);
  }
  if (sound === silent)
    throw new Error("The clip's sound could not be decoded for the render: the decoder gave no answer in " +
      Math.round((2 * bound) / 1000) + " s");
  return sound;
}

// Plays the sound from file time x on at context time `when` into `out`: one buffer source per
// piece, each started and ended by the context itself. Answers the sources.
function edSndPlay(ctx, buffer, timeline, x, when, out) {
  const nodes = [];
  for (const piece of timeline.pieces) {
    const skip = Math.max(0, x - piece.at) * timeline.rate;
    const from = piece.from + skip;
    const until = Math.min(piece.to, buffer.duration);
    if (from >= until) continue;
    const node = ctx.createBufferSource();
    node.buffer = buffer;
    node.playbackRate.value = timeline.rate;
    node.connect(out);
    node.start(when + Math.max(0, piece.at - x), from, until - from);
    nodes.push(node);
  }
  return nodes;
}

function edSndStop(nodes) {
  for (const node of nodes) {
    try {
      node.stop();
    } catch (e) { /* never started or already ended */ }
    node.disconnect();
  }
}

// A silent source playing into `dest` until it is stopped (edSndStop).
function edSndKeepFed(ctx, dest) {
  const source = ctx.createConstantSource();
  source.offset.value = 0;
  source.connect(dest);
  source.start();
  return source;
}
