// The files of the editor's render as the page makes and reads them, in headless Chromium
// against the real application, each read back by ffprobe: the preselection rule and whether a
// recording holds frames as tables; the video frames a recording kept; the last picture of a
// recorder's MP4 held to its sound's end; a clip with its sound alone, as the render decodes
// it; and the MP4 the render's own encoders write.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { execFileSync, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSession } = require("./fixture.js");
const { probe, soundOnsets, packets, pictureEnd, soundEnd } = require("./media_probe.js");

// Preselection cases: [what, changes to a blank project, needs the render].
const RULE = [
  ["blank", {}, false],
  ["split points only", { cuts: [2, 4.5] }, false],
  ["volume 101", { audio: { volume: 101 } }, false],
  ["volume 102", { audio: { volume: 102 } }, true],
  ["volume 99", { audio: { volume: 99 } }, false],
  ["muted", { audio: { muted: true } }, true],
  ["fade-in", { audio: { fadeIn: 0.1 } }, true],
  ["rate 1.02", { speed: { rate: 1.02 } }, false],
  ["rate 0 counts as 1", { speed: { rate: 0 } }, false],
  ["rate 1.03", { speed: { rate: 1.03 } }, true],
  ["aspect 9:16", { aspect: "9:16" }, true],
  ["text layer", { textLayers: [{ id: "t", text: "x", start: 0, end: 1 }] }, true],
  ["removed segment", { deletedRanges: [{ start: 1, end: 2 }] }, true],
  ["cut transition", { cutTransitions: { 2: { type: "flash", duration: 0.4 } } }, true],
  ["intro", { transition: { inType: "fade", outType: "none", duration: 0.6 } }, true],
  ["combo animation", { animation: { inType: "none", outType: "none", comboType: "pulse", duration: 0.6 } }, true],
  ["look", { filter: { type: "noir", strength: 0 } }, true],
  ["effect", { effect: { type: "grain", intensity: 0 } }, true],
  ["blend, look strength, intensity, durations, pitch", { transform: { blend: "screen" }, filter: { type: "none", strength: 10 },
    effect: { type: "none", intensity: 5 }, transition: { inType: "none", outType: "none", duration: 2 },
    speed: { rate: 1, preservePitch: false } }, false],
  ["flip", { transform: { flipH: true } }, true],
  ["opacity 99", { transform: { opacity: 99 } }, true],
  ["grade 0 as text", { adjust: { sat: "0", blur: 0 } }, false],
  ["grade -1", { adjust: { tint: -1 } }, true],
];

// Recordings as a recorder may hand them over, and whether each holds frames: an MP4's boxes
// (type, payload bytes, or a size written in place of the real one) and WebM element IDs.
const mp4 = (...boxes) => Array.from(Buffer.concat(boxes.map(([type, payload = 0, size]) => {
  const b = Buffer.alloc(8 + payload, 0x11);
  b.writeUInt32BE(size === undefined ? 8 + payload : size, 0);
  b.write(type, 4, "latin1");
  return b;
})));
const big = (() => { // an mdat with a 64-bit size
  const b = Buffer.alloc(24, 0x11);
  b.writeUInt32BE(1, 0); b.write("mdat", 4, "latin1"); b.writeUInt32BE(0, 8); b.writeUInt32BE(24, 12);
  return Array.from(b);
})();
const HEADERS = [["ftyp", 24], ["ftyp", 24], ["moov", 1400]];
const FRAMES = [
  ["MP4 headers only (what WebKitGTK wrote when no frame got through)", mp4(...HEADERS), "mp4", false],
  ["fragmented MP4", mp4(...HEADERS, ["moof", 200], ["mdat", 3000]), "mp4", true],
  ["an empty media-data box", mp4(["ftyp", 24], ["moov", 100], ["mdat", 0]), "mp4", false],
  ["a 64-bit media-data box", mp4(["ftyp", 24]).concat(big), "mp4", true],
  ["a media-data box running to the end", mp4(["ftyp", 24], ["moov", 100], ["mdat", 50, 0]), "mp4", true],
  ["a box claiming more than there is, then none", mp4(["ftyp", 24, 1 << 30], ["mdat", 50]), "mp4", false],
  ["a box smaller than its header", mp4(["ftyp", 24, 4], ["mdat", 50]), "mp4", false],
  ["nothing past a header's first bytes", [0, 0, 0], "mp4", false],
  ["WebM header and segment only", [0x1a, 0x45, 0xdf, 0xa3, 0x80, 0x18, 0x53, 0x80, 0x67, 0x01, 0xff], "webm", false],
  ["WebM with a cluster", [0x1a, 0x45, 0xdf, 0xa3, 0x80, 0x18, 0x53, 0x80, 0x67, 0x1f, 0x43, 0xb6, 0x75, 0x81, 0x00], "webm", true],
];

// Opus packets and the samples at 48 kHz their table-of-contents byte gives: [what, first bytes,
// samples]. The configuration is the byte's top five bits, the frame count code its low two.
const OPUS = [
  ["CELT 20 ms, one frame (what the render's encoder writes)", [0xfc], 960],
  ["CELT 2.5 ms, one frame", [0x80], 120],
  ["CELT 10 ms, two equal frames", [0xf5], 960],
  ["CELT 5 ms, two frames of their own sizes", [0xea], 480],
  ["SILK narrowband 60 ms, one frame", [0x18], 2880],
  ["SILK wideband 40 ms, code 3 with three frames", [0x53, 0x03], 5760],
  ["hybrid fullband 10 ms, code 3 with six frames (padding and VBR bits set)", [0x73, 0xc6], 2880],
  ["hybrid super-wideband 20 ms, one frame", [0x68], 960],
  ["code 3 without its count byte", [0xff], 0],
  ["no bytes", [], 0],
];

test("the editor's render files", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const page = await session.open();

  await t.test("the preselection rule, as a table", async () => {
    const got = await page.evaluate((cases) => cases.map(([, over]) => {
      const proj = Object.assign(createBlankEditorProject(null), JSON.parse(JSON.stringify(over)));
      return projectHasCompositedEdits(proj);
    }), RULE);
    RULE.forEach(([what, , expected], i) => assert.strictEqual(got[i], expected, what));
  });

  await t.test("an Opus packet's length, from its table-of-contents byte, as a table", async () => {
    const got = await page.evaluate((cases) => cases.map(([, bytes]) => edEncOpusSamples(new Uint8Array(bytes), 48000)), OPUS);
    OPUS.forEach(([what, , samples], i) => assert.strictEqual(got[i], samples, what));
  });

  await t.test("a recording counts as a render only when it holds frames, as a table", async () => {
    const got = await page.evaluate((cases) => cases.map(([, bytes, ext]) => edExpHoldsFrames(new Uint8Array(bytes), ext)),
      FRAMES);
    FRAMES.forEach(([what, , , expected], i) => assert.strictEqual(got[i], expected, what));
  });

  await t.test("the video frames a recording kept, as ffprobe counts them; none without a video track", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edframes-"));
    const make = (name, args) => {
      const out = path.join(dir, name);
      execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
        "sine=sample_rate=48000", "-t", "1.5", ...args, "-y", out]);
      return out;
    };
    const cases = [
      ["an H.264 MP4", make("plain.mp4", ["-c:v", "libx264", "-c:a", "aac"]), "mp4"],
      ["a fragmented MP4, as a recorder writes", make("frag.mp4", ["-c:v", "libx264", "-c:a", "aac", "-movflags",
        "frag_keyframe+empty_moov", "-g", "10"]), "mp4"],
      ["a VP9 and Opus WebM", make("vp9.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
        "-c:a", "libopus"]), "webm"],
      ["a WebM written as it is recorded (unknown sizes)", make("live.webm", ["-c:v", "libvpx", "-deadline", "realtime",
        "-c:a", "libopus", "-live", "1"]), "webm"],
      ["Chromium's recorder output", path.join(__dirname, "../fixtures/media/chromium-recorder-vp9-opus.mp4"), "mp4"],
      ["an MP4 of sound only", make("sound.mp4", ["-map", "1", "-c:a", "aac"]), "mp4", 0],
      ["a WebM of sound only", make("sound.webm", ["-map", "1", "-c:a", "libopus"]), "webm", 0],
    ];
    for (const [what, file, ext, none] of cases) {
      const counted = none === 0 ? 0 : Number(execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0",
        "-count_packets", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file]).toString().trim());
      const got = await page.evaluate(([b64, e]) =>
        edExpVideoFrames(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)), e), [fs.readFileSync(file).toString("base64"), ext]);
      assert.strictEqual(got, counted, what);
    }
    fs.rmSync(dir, { recursive: true, force: true });
    // What a render says of what it kept (30 frames a second asked for).
    const said = await page.evaluate(() => [[30, 1000], [29, 1000], [27, 1000], [93, 15400], [0, 1000]].map(([n, ms]) => {
      try { return edExpFrameShortfall(n, ms, 30); } catch (e) { return "error: " + e.message; }
    }));
    assert.deepStrictEqual(said.slice(0, 2), ["", ""]);
    assert.match(said[2], /^The render kept 27 of 30 frames \(90 %, about 27 per second\): the machine was too busy/);
    assert.match(said[3], /^The render kept 93 of 462 frames \(20 %, about 6 per second\)/);
    assert.match(said[4], /^error: The render recorded no video frames, only sound \(the page drew 30\): the machine was too busy/);
  });

  // A clip as the render hands it to the sound's decoder, read back by ffprobe and ffmpeg: as
  // long as it was, no picture stream, and the very same sound (its decoded samples' checksum);
  // bytes with no movie box unchanged. [what, ffmpeg's output options, file name].
  await t.test("a clip with its sound alone, as ffprobe and ffmpeg read it, as a table", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edsound-"));
    const CLIPS = [
      ["pictures and sound, the movie box last", ["-c:v", "libx264", "-c:a", "aac"], "last.mp4"],
      ["pictures and sound, the movie box first", ["-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"], "first.mp4"],
      ["sound only", ["-map", "1", "-c:a", "aac"], "sound.mp4"],
      ["pictures only", ["-map", "0", "-c:v", "libx264"], "pictures.mp4"],
      ["a WebM: no movie box", ["-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus"], "clip.webm"],
    ];
    const kinds = (file) => probe(file).streams.map((s) => s.codec_type);
    const sound = (file) => execFileSync("ffmpeg", ["-v", "error", "-i", file, "-map", "0:a", "-f", "md5", "-"]).toString();
    for (const [what, args, name] of CLIPS) {
      const file = path.join(dir, name);
      execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
        "sine=sample_rate=48000:frequency=440", "-t", "1.5", ...args, "-y", file]);
      const bytes = fs.readFileSync(file);
      const b64 = await page.evaluate((given) => {
        const out = edMp4SoundOnly(Uint8Array.from(atob(given), (c) => c.charCodeAt(0)));
        let text = "";
        for (let i = 0; i < out.length; i += 8192) text += String.fromCharCode(...out.subarray(i, i + 8192));
        return btoa(text);
      }, bytes.toString("base64"));
      const alone = path.join(dir, "alone_" + name);
      fs.writeFileSync(alone, Buffer.from(b64, "base64"));
      assert.strictEqual(fs.statSync(alone).size, bytes.length, what + ": its length");
      if (name.endsWith(".webm")) {
        assert.ok(fs.readFileSync(alone).equals(bytes), what + ": unchanged");
        continue;
      }
      assert.deepStrictEqual(kinds(alone), kinds(file).filter((k) => k === "audio"), what + ": its streams");
      if (kinds(file).includes("audio")) assert.strictEqual(sound(alone), sound(file), what + ": its sound");
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // A recorder's fragmented MP4 gives its last picture no length (one tick): the render gives it
  // the length that takes it to the sound's end, where the sound goes on after it, and nothing
  // else changes. Read back by ffprobe: [what, file, whether it is mended].
  await t.test("a recording's last picture lasts until its sound's end, as ffprobe reads it", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edhold-"));
    const make = (name, args) => {
      const out = path.join(dir, name);
      execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
        "sine=sample_rate=48000", ...args, "-y", out]);
      return out;
    };
    const cases = [
      ["Chromium's recording, its sound going on after its last picture",
        path.join(__dirname, "../fixtures/media/chromium-recorder-vp9-opus.mp4"), true],
      ["a fragmented MP4 whose picture outlasts its sound", make("long.mp4", ["-t", "1.5", "-af", "atrim=0:1",
        "-c:v", "libx264", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", "-g", "10"]), false],
      ["an MP4 that is not fragmented", make("plain.mp4", ["-t", "1", "-c:v", "libx264", "-c:a", "aac"]), false],
    ];
    for (const [what, file, mended] of cases) {
      const [changed, b64] = await page.evaluate((b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const changed = edMp4HoldLastPicture(bytes);
        let text = "";
        for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
        return [changed, btoa(text)];
      }, fs.readFileSync(file).toString("base64"));
      assert.strictEqual(changed, mended, what);
      const out = path.join(dir, "held.mp4");
      fs.writeFileSync(out, Buffer.from(b64, "base64"));
      if (!mended) {
        assert.ok(fs.readFileSync(out).equals(fs.readFileSync(file)), what + ": unchanged");
        continue;
      }
      assert.ok(soundEnd(file).end - pictureEnd(file) > 0.05, what + ": the picture ended first");
      assert.ok(Math.abs(pictureEnd(out) - soundEnd(out).end) < 0.002, what + ": " + pictureEnd(out) + " vs " +
        soundEnd(out).end);
      assert.deepStrictEqual(packets(out, "v:0").map(([time]) => time), packets(file, "v:0").map(([time]) => time), what);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The MP4 a render writes from its own encoders, read back by ffprobe and decoded by ffmpeg:
  // each picture lasts until the next one's time and the last until the sound's end, a key
  // picture every second, the sound's priming cut so that a click rendered at x s is heard at x s.
  // [what, the pictures' times (s), the sound's length (s), the click's time (s)].
  const OWN_FILES = [
    ["two pictures, the last held to the sound's end", [0, 0.5], 1, 0.25],
    ["pictures the page did not draw: the one before lasts longer", [0, 0.1, 0.9], 1.2, 0.95],
    ["ten pictures a second for 2.5 s: key pictures at 0, 1 and 2 s", Array.from({ length: 25 }, (_, i) => i / 10), 2.5, 2.1],
  ];
  await t.test("the render's own MP4, as ffprobe reads it, as a table", async (st) => {
    if (!(await page.evaluate(() => edEncConfigs(160, 90, 1000000, 30)))) return st.skip("this engine has no WebCodecs encoders");
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvex-edmux-"));
    for (const [what, times, length, click] of OWN_FILES) {
      const [b64, preSkip] = await page.evaluate(async ([times, length, click]) => {
        const configs = await edEncConfigs(160, 90, 1000000, 30);
        let failure = null;
        const video = edEncOpenVideo(configs.video, (e) => { failure = e; });
        const canvas = Object.assign(document.createElement("canvas"), { width: 160, height: 90 });
        const g = canvas.getContext("2d");
        times.forEach((time, i) => {
          g.fillStyle = "hsl(" + i * 40 + ",80%,50%)";
          g.fillRect(0, 0, 160, 90);
          edEncPicture(video, canvas, Math.round(time * 1e6));
        });
        await edEncFinishVideo(video);
        if (failure) throw failure;
        const rate = 48000;
        const source = new OfflineAudioContext(1, rate, rate).createBuffer(1, Math.round(length * rate), rate);
        const samples = source.getChannelData(0);
        for (let i = Math.round(click * rate); i < Math.round((click + 0.004) * rate); i++) samples[i] = 0.9 * Math.sin((2 * Math.PI * 1500 * i) / rate);
        const sound = await edEncSound(configs.sound, source, { pieces: [{ from: 0, to: length, at: 0 }], length, rate: 1 }, () => 1);
        const bytes = edMuxMp4({ width: 160, height: 90, avcC: video.avcC, pictures: video.pictures, end: length * 1e6 }, sound);
        let text = "";
        for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
        return [btoa(text), sound.preSkip];
      }, [times, length, click]);
      const file = path.join(dir, "own.mp4");
      fs.writeFileSync(file, Buffer.from(b64, "base64"));
      const facts = probe(file);
      assert.deepStrictEqual(facts.streams.map((s) => [s.codec_type, s.codec_name]), [["video", "h264"], ["audio", "opus"]], what);
      const pictures = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries",
        "packet=pts_time,duration_time,flags", "-of", "csv=p=0", file], { encoding: "utf8" }).trim().split("\n").map((l) => l.split(","));
      const ends = times.slice(1).concat([length]);
      assert.deepStrictEqual(pictures.map(([time, duration]) => [Number(time), Number(duration)]),
        times.map((time, i) => [time, Number((ends[i] - time).toFixed(6))]), what + ": the pictures' times and lengths");
      assert.deepStrictEqual(pictures.map(([, , flags]) => flags.startsWith("K")), times.map((time) => Number.isInteger(time)),
        what + ": the key pictures");
      const { end, frame } = soundEnd(file);
      const audio = packets(file, "a:0");
      const counted = Number(execFileSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-count_packets",
        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file]).toString().trim());
      assert.strictEqual(counted, Math.ceil((length * 48000 + preSkip) / 960), what + ": the sound's packets");
      assert.ok(Math.abs(audio[0][0]) < frame && end >= length && end - length < frame, what + ": the sound from " +
        audio[0][0] + " to " + end);
      assert.ok(Math.abs(pictureEnd(file) - length) < 1e-3, what + ": the picture ends at " + pictureEnd(file));
      const onsets = soundOnsets(file).filter((c) => c < end - 0.05);
      assert.ok(onsets.length === 1 && Math.abs(onsets[0] - click) < 0.002, what + ": the click at " + onsets);
      const decoded = spawnSync("ffmpeg", ["-v", "error", "-i", file, "-f", "null", "-"], { encoding: "utf8" });
      assert.strictEqual(decoded.stderr, "", what + ": decoded without errors");
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
