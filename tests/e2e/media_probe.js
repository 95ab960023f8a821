// A media file's facts as ffprobe and ffmpeg read them, for the page tests that check the files
// the program writes: its streams, its packets' times, where its picture and its sound end,
// its sound's loudness and onsets, its white frames, and a frame's pixels.
"use strict";

const assert = require("node:assert");
const { execFileSync, spawnSync } = require("node:child_process");

function probe(file) {
  return JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries",
    "format=duration:stream=codec_type,codec_name,width,height", "-of", "json", file]).toString());
}

// The mean volume of a file's sound in dB, by ffmpeg's volumedetect.
function meanVolume(file) {
  const out = spawnSync("ffmpeg", ["-v", "info", "-i", file, "-af", "volumedetect", "-vn", "-f", "null", "-"],
    { encoding: "utf8" }).stderr;  // volumedetect reports on ffmpeg's log
  const seen = /mean_volume: (-?[\d.]+|-inf) dB/.exec(out);
  return seen ? Number(seen[1]) : -Infinity;
}

// The starts of the sounds in a file's audio, in its seconds (where silence ends).
function soundOnsets(file) {
  const out = spawnSync("ffmpeg", ["-v", "info", "-nostats", "-i", file, "-map", "0:a:0", "-af",
    "silencedetect=n=-30dB:d=0.1", "-f", "null", "-"], { encoding: "utf8" }).stderr;
  return Array.from(out.matchAll(/silence_end: ([\d.]+)/g), (m) => Number(m[1]));
}

// The times of a file's video frames and whether each is white in its top left corner.
function whiteFrames(file) {
  const out = execFileSync("ffprobe", ["-v", "error", "-f", "lavfi", "movie=" + file + ",crop=32:32:8:8,signalstats",
    "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"], { encoding: "utf8" });
  return out.trim().split("\n").map((l) => l.split(",").map(Number)).map(([time, luma]) => [time, luma > 200]);
}

// A stream's packets: [time, duration] each, in order.
function packets(file, stream) {
  return execFileSync("ffprobe", ["-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time,duration_time",
    "-of", "csv=p=0", file], { encoding: "utf8" }).trim().split("\n").map((l) => l.split(",").map(Number))
    .sort((a, b) => a[0] - b[0]);
}

// Where a file's picture ends: its video track's start and length as the container gives them
// (the last picture lasts the length its sample gives it, which a packet's own length does not show).
function pictureEnd(file) {
  const [start, length] = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries",
    "stream=start_time,duration", "-of", "csv=p=0", file], { encoding: "utf8" }).trim().split(",").map(Number);
  return start + length;
}

// Where a file's sound ends, and its audio frame: its last decoded frame's time and samples.
function soundEnd(file) {
  const rate = Number(execFileSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries",
    "stream=sample_rate", "-of", "csv=p=0", file], { encoding: "utf8" }).trim());
  const frames = execFileSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries",
    "frame=pts_time,nb_samples", "-of", "csv=p=0", file], { encoding: "utf8" }).trim().split("\n")
    .map((l) => l.split(",").map(Number)).sort((a, b) => a[0] - b[0]);
  const [time, samples] = frames[frames.length - 1];
  return { end: time + samples / rate, frame: samples / rate };
}

// The time of the file's video frame nearest to `secs` (a render on a busy machine keeps
// fewer frames than it drew, so the wanted moment may have none of its own).
function nearestFrameTime(file, secs) {
  const times = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries",
    "frame=best_effort_timestamp_time", "-of", "csv=p=0", file], { encoding: "utf8" })
    .split("\n").map(Number.parseFloat).filter(Number.isFinite);
  return times.reduce((best, t) => (Math.abs(t - secs) < Math.abs(best - secs) ? t : best), times[0] ?? secs);
}

// One frame of a file at `secs` (the nearest it has) as raw RGB bytes.
function frameAt(file, secs, w, h) {
  const at = Math.max(0, nearestFrameTime(file, secs) - 0.001);
  const raw = execFileSync("ffmpeg", ["-v", "error", "-ss", String(at), "-i", file, "-frames:v", "1", "-f", "rawvideo",
    "-pix_fmt", "rgb24", "-"], { maxBuffer: 64 << 20 });
  assert.strictEqual(raw.length, w * h * 3);
  return (x, y) => Array.from(raw.subarray((y * w + x) * 3, (y * w + x) * 3 + 3));
}

module.exports = { probe, meanVolume, soundOnsets, whiteFrames, packets, pictureEnd, soundEnd, nearestFrameTime, frameAt };
