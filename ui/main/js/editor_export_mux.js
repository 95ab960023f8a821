// Writing the MP4 of a render that encodes its own picture and sound: a plain (not fragmented)
// ISO file of an H.264 track and an Opus track, movie box first, every time in it the render's
// own. A picture lasts until the next one's time (one the busy page did not draw leaves the
// one before it on screen longer), the last until the sound's end; the sound's encoder priming
// (its pre-skip) is cut by an edit list, so the sound starts at 0 with the first picture.
// Needs nothing. Plain page-global functions; the page's single thread.
// Prefix: edMux.
// Provides: edMuxMp4.

const ED_MUX_MOVIE_SCALE = 1000;
const ED_MUX_VIDEO_SCALE = 90000;
// The identity matrix of a movie and a track header.
const ED_MUX_MATRIX = [0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000];

function edMuxU32(n) {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}

function edMuxU16(n) {
  return [(n >>> 8) & 255, n & 255];
}

function edMuxAscii(text) {
  return Array.from(text, (c) => c.charCodeAt(0));
}

// A box of `type` around its parts (byte arrays, typed arrays or boxes), as one byte array.
function edMuxBox(type, ...parts) {
  const body = parts.flatMap((p) => Array.from(p));
  return edMuxU32(8 + body.length).concat(edMuxAscii(type), body);
}

// A full box: version 0 and `flags`.
function edMuxFull(type, flags, ...parts) {
  return edMuxBox(type, edMuxU32(flags & 0xffffff), ...parts);
}

function edMuxMatrix() {
  return ED_MUX_MATRIX.flatMap(edMuxU32);
}

// A track's header, media and sample tables. `t`: {id, kind ("vide"/"soun"), scale, duration
// (in its scale), movieDuration, entry (the sample entry box), times (each sample's length in
// the track's scale), sizes, offsets (in the file), sync (the numbers of the key samples, null
// where all are), edit (the media time the track starts at, null for none), width, height}.
function edMuxTrak(t) {
  const video = t.kind === "vide";
  const tkhd = edMuxFull("tkhd", 3, edMuxU32(0), edMuxU32(0), edMuxU32(t.id), edMuxU32(0), edMuxU32(t.movieDuration),
    new Array(8).fill(0), edMuxU16(0), edMuxU16(0), edMuxU16(video ? 0 : 0x100), edMuxU16(0), edMuxMatrix(),
    edMuxU32(video ? t.width * 65536 : 0), edMuxU32(video ? t.height * 65536 : 0));
  const edts = t.edit === null ? [] : edMuxBox("edts", edMuxFull("elst", 0, edMuxU32(1), edMuxU32(t.movieDuration),
    edMuxU32(t.edit), edMuxU32(0x10000)));
  const mdhd = edMuxFull("mdhd", 0, edMuxU32(0), edMuxU32(0), edMuxU32(t.scale), edMuxU32(t.duration), edMuxU16(0x55c4),
    edMuxU16(0));
  const hdlr = edMuxFull("hdlr", 0, edMuxU32(0), edMuxAscii(t.kind), new Array(12).fill(0),
    edMuxAscii(video ? "VideoHandler" : "SoundHandler"), [0]);
  const head = video ? edMuxFull("vmhd", 1, new Array(8).fill(0)) : edMuxFull("smhd", 0, edMuxU32(0));
  const dinf = edMuxBox("dinf", edMuxFull("dref", 0, edMuxU32(1), edMuxFull("url ", 1)));
  const minf = edMuxBox("minf", head, dinf, edMuxSampleTable(t));
  return edMuxBox("trak", tkhd, edts, edMuxBox("mdia", mdhd, hdlr, minf));
}

// The sample table: lengths in runs, each sample a chunk of its own at its offset.
function edMuxSampleTable(t) {
  const runs = [];
  for (const time of t.times) {
    const run = runs[runs.length - 1];
    if (run && run[1] === time) run[0]++;
    else runs.push([1, time]);
  }
  const stts = edMuxFull("stts", 0, edMuxU32(runs.length), runs.flatMap(([n, time]) => edMuxU32(n).concat(edMuxU32(time))));
  const stss = t.sync ? edMuxFull("stss", 0, edMuxU32(t.sync.length), t.sync.flatMap(edMuxU32)) : [];
  const stsc = edMuxFull("stsc", 0, edMuxU32(1), edMuxU32(1), edMuxU32(1), edMuxU32(1));
  const stsz = edMuxFull("stsz", 0, edMuxU32(0), edMuxU32(t.sizes.length), t.sizes.flatMap(edMuxU32));
  const wide = t.offsets.some((o) => o > 0xffffffff);
  const stco = wide
    ? edMuxFull("co64", 0, edMuxU32(t.offsets.length), t.offsets.flatMap((o) => edMuxU32(Math.floor(o / 4294967296)).concat(edMuxU32(o))))
    : edMuxFull("stco", 0, edMuxU32(t.offsets.length), t.offsets.flatMap(edMuxU32));
  return edMuxBox("stbl", edMuxFull("stsd", 0, edMuxU32(1), t.entry), stts, stss, stsc, stsz, stco);
}

// The H.264 sample entry around the encoder's decoder record (avcC).
function edMuxAvc1(width, height, avcC) {
  const name = new Array(32).fill(0);
  return edMuxBox("avc1", new Array(6).fill(0), edMuxU16(1), new Array(16).fill(0), edMuxU16(width), edMuxU16(height),
    edMuxU32(0x480000), edMuxU32(0x480000), edMuxU32(0), edMuxU16(1), name, edMuxU16(0x18), edMuxU16(0xffff),
    edMuxBox("avcC", avcC));
}

// The Opus sample entry and its decoder box (dOps: big-endian, channel mapping family 0).
function edMuxOpus(channels, sampleRate, preSkip) {
  const dOps = edMuxBox("dOps", [0, channels], edMuxU16(preSkip), edMuxU32(sampleRate), edMuxU16(0), [0]);
  return edMuxBox("Opus", new Array(6).fill(0), edMuxU16(1), new Array(8).fill(0), edMuxU16(channels), edMuxU16(16),
    edMuxU32(0), edMuxU32(48000 * 65536), dOps);
}

// The MP4 of a render. `video`: {width, height, avcC (the encoder's description), pictures
// ([{time (µs from the file's start, rising), key, data}]), end (µs: the last picture's end)};
// `sound`: {sampleRate, channels, preSkip, packets ([{data, frames (its samples)}]), length (the
// sound's samples, its priming not counted)}.
function edMuxMp4(video, sound) {
  const pics = video.pictures;
  const ticks = (us) => Math.round((us * ED_MUX_VIDEO_SCALE) / 1e6);
  const picTimes = pics.map((p, i) => Math.max(1, ticks(i + 1 < pics.length ? pics[i + 1].time : video.end) - ticks(p.time)));
  const soundTicks = sound.packets.reduce((n, p) => n + p.frames, 0);
  const movie = (n, scale) => Math.round((n * ED_MUX_MOVIE_SCALE) / scale);
  const movieDuration = Math.max(movie(ticks(video.end), ED_MUX_VIDEO_SCALE), movie(sound.length, sound.sampleRate));
  const ftyp = edMuxBox("ftyp", edMuxAscii("isom"), edMuxU32(0x200), edMuxAscii("isomiso2avc1mp41"));
  const moov = (base) => {
    let at = base;
    const place = (data) => { const o = at; at += data.length; return o; };
    const videoOffsets = pics.map((p) => place(p.data));
    const soundOffsets = sound.packets.map((p) => place(p.data));
    const mvhd = edMuxFull("mvhd", 0, edMuxU32(0), edMuxU32(0), edMuxU32(ED_MUX_MOVIE_SCALE), edMuxU32(movieDuration),
      edMuxU32(0x10000), edMuxU16(0x100), new Array(10).fill(0), edMuxMatrix(), new Array(24).fill(0), edMuxU32(3));
    const picture = edMuxTrak({ id: 1, kind: "vide", scale: ED_MUX_VIDEO_SCALE, duration: picTimes.reduce((a, b) => a + b, 0),
      movieDuration: movie(ticks(video.end), ED_MUX_VIDEO_SCALE), entry: edMuxAvc1(video.width, video.height, video.avcC),
      times: picTimes, sizes: pics.map((p) => p.data.length), offsets: videoOffsets,
      sync: pics.flatMap((p, i) => (p.key ? [i + 1] : [])), edit: null, width: video.width, height: video.height });
    const audio = edMuxTrak({ id: 2, kind: "soun", scale: sound.sampleRate, duration: soundTicks,
      movieDuration: movie(sound.length, sound.sampleRate), entry: edMuxOpus(sound.channels, sound.sampleRate, sound.preSkip),
      times: sound.packets.map((p) => p.frames), sizes: sound.packets.map((p) => p.data.length), offsets: soundOffsets,
      sync: null, edit: sound.preSkip });
    return edMuxBox("moov", mvhd, picture, audio);
  };
  const media = pics.concat(sound.packets).map((p) => p.data);
  const mediaBytes = media.reduce((n, data) => n + data.length, 0);
  const head = ftyp.length + moov(0).length + 8;
  const movieBox = moov(head);
  const out = new Uint8Array(head + mediaBytes);
  out.set(ftyp, 0);
  out.set(movieBox, ftyp.length);
  out.set(edMuxU32(8 + mediaBytes).concat(edMuxAscii("mdat")), ftyp.length + movieBox.length);
  let at = head;
  for (const data of media) {
    out.set(data, at);
    at += data.length;
  }
  return out;
}
