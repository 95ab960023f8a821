// Reading MP4 files: the video samples of a clip the render decodes itself (its sample tables)
// and the clip with its sound alone, for the sound's decoder; and (for its last picture's length,
// mending) the MP4 a render's media recorder writes: its
// boxes, its tracks, the sample runs of its fragments. A recorder writes a fragmented MP4 as it
// records, in chunks that each start at a box; each sample's length there is the time to the
// next sample of its track, so the last picture it gets has no length of its own (Chromium
// writes one tick).
// Needs nothing. Plain page-global functions; the page's single thread.
// Prefix: edMp4.
// Provides: edMp4Boxes, edMp4Tracks, edMp4VideoFrames, edMp4ChunkVideoFrames, edMp4HoldLastPicture,
// edMp4VideoSamples, edMp4SoundOnly.

// The MP4 boxes directly inside bytes [from, to): {type, at (of the header), start (of the
// payload), end}. A malformed size ends the walk.
function edMp4Boxes(bytes, from, to) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const boxes = [];
  let at = from;
  while (at + 8 <= to) {
    let size = view.getUint32(at);
    let head = 8;
    if (size === 1) {
      if (at + 16 > to) break;
      size = view.getUint32(at + 8) * 4294967296 + view.getUint32(at + 12);
      head = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < head) break;
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    boxes.push({ type, at, start: at + head, end: Math.min(to, at + size) });
    at += size;
  }
  return boxes;
}

// The box along `types` from `box` down (each the first of its type), or null.
function edMp4Child(bytes, box, ...types) {
  return types.reduce((b, t) => b && (edMp4Boxes(bytes, b.start, b.end).find((c) => c.type === t) || null), box);
}

// A track box's kind (its handler: "vide", "soun"), or null where it names none.
function edMp4Kind(bytes, trak) {
  const hdlr = edMp4Child(bytes, trak, "mdia", "hdlr");
  return hdlr && hdlr.start + 12 <= hdlr.end ? String.fromCharCode(...bytes.subarray(hdlr.start + 8, hdlr.start + 12)) : null;
}

// A version 0 or 1 box's field that is 32 bits in version 0 and `wide` (64 or 32) bits in
// version 1, `at` bytes past the version and flags in version 0 (`at1` in version 1).
function edMp4Field(bytes, box, at, at1, wide) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const v1 = bytes[box.start] === 1;
  const from = box.start + 4 + (v1 ? at1 : at);
  if (from + (v1 && wide === 64 ? 8 : 4) > box.end) return null;
  return v1 && wide === 64 ? view.getUint32(from) * 4294967296 + view.getUint32(from + 4) : view.getUint32(from);
}

// The tracks of an MP4's movie box: {id, kind (its handler: "vide", "soun"), scale (its time
// units a second), samples (in the movie's own tables)}. Null when the bytes hold no movie box.
function edMp4Tracks(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const moov = edMp4Boxes(bytes, 0, bytes.length).find((b) => b.type === "moov");
  if (!moov) return null;
  const tracks = [];
  for (const trak of edMp4Boxes(bytes, moov.start, moov.end).filter((b) => b.type === "trak")) {
    const tkhd = edMp4Child(bytes, trak, "tkhd");
    const mdhd = edMp4Child(bytes, trak, "mdia", "mdhd");
    const kind = edMp4Kind(bytes, trak);
    if (!tkhd || !mdhd || !kind) continue;
    const id = edMp4Field(bytes, tkhd, 8, 16, 32);
    const scale = edMp4Field(bytes, mdhd, 8, 16, 32);
    if (id === null || scale === null) continue;
    const stsz = edMp4Child(bytes, trak, "mdia", "minf", "stbl", "stsz");
    const samples = stsz && stsz.start + 12 <= stsz.end ? view.getUint32(stsz.start + 8) : 0;
    tracks.push({ id, kind, scale, samples });
  }
  return tracks;
}

// The sample runs of an MP4's fragments, in order: {id (the track), count, time (the track's
// decode time at the run's first sample, null where the fragment does not say), durations (the
// offsets of each sample's length field, null where the run gives no lengths)}.
function edMp4Runs(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const runs = [];
  for (const moof of edMp4Boxes(bytes, 0, bytes.length).filter((b) => b.type === "moof")) {
    for (const traf of edMp4Boxes(bytes, moof.start, moof.end).filter((b) => b.type === "traf")) {
      const parts = edMp4Boxes(bytes, traf.start, traf.end);
      const tfhd = parts.find((b) => b.type === "tfhd");
      if (!tfhd || tfhd.start + 8 > tfhd.end) continue;
      const tfdt = parts.find((b) => b.type === "tfdt");
      let time = tfdt ? edMp4Field(bytes, tfdt, 0, 0, 64) : null;
      for (const trun of parts.filter((b) => b.type === "trun")) {
        if (trun.start + 8 > trun.end) continue;
        const flags = view.getUint32(trun.start) & 0xffffff;
        const count = view.getUint32(trun.start + 4);
        // Each sample's entry holds, as the flags say, its length, size, flags and time offset.
        const first = trun.start + 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
        const step = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length * 4;
        const durations = flags & 0x100 && first + count * step <= trun.end
          ? Array.from({ length: count }, (_, i) => first + i * step) : null;
        runs.push({ id: view.getUint32(tfhd.start + 4), count, time, durations });
        time = time === null || !durations ? null : durations.reduce((t, at) => t + view.getUint32(at), time);
      }
    }
  }
  return runs;
}

// The video frames an MP4 recording holds: the samples of its video track ("vide"), in the
// movie box's tables and in its fragments. 0 for a movie without a video track; null when
// the file has no movie box to tell.
function edMp4VideoFrames(bytes) {
  const tracks = edMp4Tracks(bytes);
  if (!tracks) return null;
  const video = tracks.find((t) => t.kind === "vide");
  return video ? video.samples + edMp4ChunkVideoFrames(bytes, video.id) : 0;
}

// The frames of track `id` in the fragments of one recorder chunk.
function edMp4ChunkVideoFrames(bytes, id) {
  return edMp4Runs(bytes).filter((run) => run.id === id).reduce((n, run) => n + run.count, 0);
}

// Gives a fragmented recording's last picture the length that takes it to the sound's end
// (where the sound goes on after it): the recorder could not know that length, and a player
// would end the picture there while the sound plays on. The sound's end is its last sample's
// start and a sample's length (the median: a recorder stamps samples as they come, a little
// apart from the encoder's fixed length). Changes `bytes` in place; answers whether it did.
function edMp4HoldLastPicture(bytes) {
  const tracks = edMp4Tracks(bytes) || [];
  const video = tracks.find((t) => t.kind === "vide");
  const sound = tracks.find((t) => t.kind === "soun");
  if (!video || !sound || video.samples || sound.samples) return false;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const runs = edMp4Runs(bytes).filter((run) => run.count > 0 && run.time !== null && run.durations);
  const last = (id) => runs.filter((run) => run.id === id).pop();
  const lastVideo = last(video.id);
  const lastSound = last(sound.id);
  if (!lastVideo || !lastSound) return false;
  // A run's last sample starts after the lengths of the ones before it.
  const lastStart = (run) => run.durations.slice(0, -1).reduce((t, at) => t + view.getUint32(at), run.time);
  const lengths = runs.filter((run) => run.id === sound.id).flatMap((run) => run.durations.map((at) => view.getUint32(at)))
    .sort((a, b) => a - b);
  const step = lengths[Math.floor(lengths.length / 2)];
  const soundEnd = (lastStart(lastSound) + step) / sound.scale;
  const at = lastVideo.durations[lastVideo.durations.length - 1];
  const length = Math.round(soundEnd * video.scale - lastStart(lastVideo));
  if (length <= view.getUint32(at) || length > 4294967295) return false;
  view.setUint32(at, length);
  return true;
}

// A full box's table: its entry count (after the version and flags) and `fields` 32-bit values per
// entry, as rows; null where the box is shorter than its count says.
function edMp4Table(bytes, box, fields) {
  if (!box || box.start + 8 > box.end) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = view.getUint32(box.start + 4);
  if (box.start + 8 + count * fields * 4 > box.end) return null;
  return Array.from({ length: count }, (_, i) =>
    Array.from({ length: fields }, (_, f) => view.getUint32(box.start + 8 + (i * fields + f) * 4)));
}

// The video samples of an MP4 that is not fragmented (a clip as the program writes it and as
// ffmpeg does), read from its H.264 track's tables: {codec (the decoder's codec string),
// description (the avcC record), width, height, samples ([{offset, size, time (µs, when it is
// shown, the track's edit list applied), key}] in decode order)}. Null for a file without such a
// track or with tables this reader does not take (fragments, compact sizes, another codec).
function edMp4VideoSamples(bytes) {
  const moov = edMp4Boxes(bytes, 0, bytes.length).find((b) => b.type === "moov");
  if (!moov) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const mvhd = edMp4Child(bytes, moov, "mvhd");
  const movieScale = mvhd && edMp4Field(bytes, mvhd, 8, 16, 32);
  for (const trak of edMp4Boxes(bytes, moov.start, moov.end).filter((b) => b.type === "trak")) {
    if (edMp4Kind(bytes, trak) !== "vide") continue;
    const mdhd = edMp4Child(bytes, trak, "mdia", "mdhd");
    const scale = mdhd && edMp4Field(bytes, mdhd, 8, 16, 32);
    const stbl = edMp4Child(bytes, trak, "mdia", "minf", "stbl");
    const stsd = edMp4Child(bytes, stbl, "stsd");
    if (!scale || !stsd || stsd.start + 8 + 86 > stsd.end) return null;
    // The sample entry: its box, then 78 bytes (width and height at 24 and 26) before its own boxes.
    const entry = edMp4Boxes(bytes, stsd.start + 8, stsd.end)[0];
    if (!entry || entry.type !== "avc1" || entry.start + 78 > entry.end) return null;
    const avcC = edMp4Boxes(bytes, entry.start + 78, entry.end).find((b) => b.type === "avcC");
    if (!avcC || avcC.start + 4 > avcC.end) return null;
    const hex = (b) => (b + 256).toString(16).slice(1);
    const codec = "avc1." + hex(bytes[avcC.start + 1]) + hex(bytes[avcC.start + 2]) + hex(bytes[avcC.start + 3]);
    const stsz = edMp4Child(bytes, stbl, "stsz");
    if (!stsz || stsz.start + 12 > stsz.end) return null;
    const fixed = view.getUint32(stsz.start + 4);
    const count = view.getUint32(stsz.start + 8);
    if (!fixed && stsz.start + 12 + count * 4 > stsz.end) return null;
    const sizes = Array.from({ length: count }, (_, i) => fixed || view.getUint32(stsz.start + 12 + i * 4));
    const stco = edMp4Child(bytes, stbl, "stco");
    const co64 = edMp4Child(bytes, stbl, "co64");
    const chunks = stco ? edMp4Table(bytes, stco, 1)?.map(([o]) => o)
      : edMp4Table(bytes, co64, 2)?.map(([hi, lo]) => hi * 4294967296 + lo);
    const toChunk = edMp4Table(bytes, edMp4Child(bytes, stbl, "stsc"), 3);
    const deltas = edMp4Table(bytes, edMp4Child(bytes, stbl, "stts"), 2);
    if (!chunks || !toChunk || !deltas) return null;
    const cttsBox = edMp4Child(bytes, stbl, "ctts");
    // Offsets are signed in version 1 and, as players read them, in version 0 too.
    const offsets = (cttsBox && edMp4Table(bytes, cttsBox, 2) || []).map(([n, o]) => [n, o | 0]);
    const stssBox = edMp4Child(bytes, stbl, "stss");
    const keys = stssBox ? new Set((edMp4Table(bytes, stssBox, 1) || []).map(([n]) => n - 1)) : null;
    // The edit list's first edit that shows media: its media time is shown at the empty edits' end.
    const elst = edMp4Child(bytes, trak, "edts", "elst");
    let shift = 0;
    let delay = 0;
    if (elst && elst.start + 8 <= elst.end && movieScale) {
      const v1 = bytes[elst.start] === 1;
      const n = view.getUint32(elst.start + 4);
      const step = v1 ? 20 : 12;
      for (let i = 0, at = elst.start + 8; i < n && at + step <= elst.end; i++, at += step) {
        const duration = v1 ? view.getUint32(at) * 4294967296 + view.getUint32(at + 4) : view.getUint32(at);
        const media = v1 ? view.getInt32(at + 8) * 4294967296 + view.getUint32(at + 12) : view.getInt32(at + 4);
        if (media === -1) {
          delay += duration / movieScale;
          continue;
        }
        shift = media;
        break;
      }
    }
    const samples = [];
    const chunkRuns = toChunk.map(([first, per], i) => [first, per, i + 1 < toChunk.length ? toChunk[i + 1][0] : chunks.length + 1]);
    for (const [first, per, next] of chunkRuns) {
      for (let c = first; c < next && samples.length < count; c++) {
        let offset = chunks[c - 1];
        for (let k = 0; k < per && samples.length < count; k++) {
          const size = sizes[samples.length];
          samples.push({ offset, size, time: 0, key: !keys || keys.has(samples.length) });
          offset += size;
        }
      }
    }
    let dts = 0;
    let i = 0;
    for (const [n, delta] of deltas) for (let k = 0; k < n && i < samples.length; k++, i++, dts += delta) samples[i].time = dts;
    i = 0;
    for (const [n, offset] of offsets) for (let k = 0; k < n && i < samples.length; k++, i++) samples[i].time += offset;
    for (const sample of samples) sample.time = Math.round(((sample.time - shift) / scale + delay) * 1e6);
    if (samples.length < count || samples.some((s) => s.offset + s.size > bytes.length)) return null;
    return { codec, description: bytes.slice(avcC.start, avcC.end), width: view.getUint16(entry.start + 24),
      height: view.getUint16(entry.start + 26), samples };
  }
  return null;
}

// Marks the picture tracks of an MP4's movie box as free space, in place, so that a decoder of
// its sound reads none of its pictures: WebKitGTK's decoded every picture of a 10 s 1080p clip
// to get at its sound (1.8 s, against 34 ms for the sound alone). Every box keeps its size and
// every sample its place. Answers the bytes, unchanged where they hold no movie box.
function edMp4SoundOnly(bytes) {
  const moov = edMp4Boxes(bytes, 0, bytes.length).find((b) => b.type === "moov");
  if (!moov) return bytes;
  for (const trak of edMp4Boxes(bytes, moov.start, moov.end).filter((b) => b.type === "trak"))
    if (edMp4Kind(bytes, trak) === "vide") bytes.set([0x66, 0x72, 0x65, 0x65], trak.at + 4);
  return bytes;
}
