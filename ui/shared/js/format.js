// Text formats shared by the pages: error texts, sizes, clocks, durations, dates, key chords
// and colours. Plain page-global functions; the page's single thread.

// The text of a rejected command (the back end answers a plain error text).
function errorText(err) {
  return typeof err === "string" ? err : (err && err.message) || String(err);
}

// An address fit for src/href: http or https only, else the empty text.
function safeWebUrl(value) {
  const text = typeof value === "string" ? value.trim() : "";
  if (!text) return "";
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : "";
  } catch (e) {
    return "";
  }
}

function fmtBytes(bytes) {
  const n = Number(bytes);
  if (!(n > 0)) return "0.0 MB";
  const mib = n / 1048576;
  return mib >= 1024 ? (mib / 1024).toFixed(2) + " GB" : mib.toFixed(1) + " MB";
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

function fmtClock(secs) {
  const total = Math.max(0, Math.floor(Number(secs) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return pad2(h) + ":" + pad2(m) + ":" + pad2(total % 60);
}

function fmtShortDur(secs) {
  const total = Math.max(0, Math.round(Number(secs) || 0));
  return Math.floor(total / 60) + ":" + pad2(total % 60);
}

// "mm:ss.t": rounded to tenths before the split, so 59.96 s reads "01:00.0".
function fmtPrecise(secs) {
  const tenths = Math.round(Math.max(0, Number(secs) || 0) * 10);
  const m = Math.floor(tenths / 600);
  return pad2(m) + ":" + ((tenths - m * 600) / 10).toFixed(1).padStart(4, "0");
}

function fmtRelDate(ms) {
  if (ms === undefined || ms === null || ms === "") return "On Device";
  const age = Math.floor((Date.now() - Number(ms)) / 1000);
  if (age < 60) return "Just now";
  if (age < 3600) return Math.floor(age / 60) + "m ago";
  if (age < 86400) return Math.floor(age / 3600) + "h ago";
  return new Date(Number(ms)).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

const KEY_GLYPHS = {
  Backquote: "`", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Backslash: "\\",
  Semicolon: ";", Quote: "'", Comma: ",", Period: ".", Slash: "/",
};

function chordParts(chord) {
  const c = chord || {};
  const parts = [];
  if (c.ctrl) parts.push("CTRL");
  if (c.alt) parts.push("ALT");
  if (c.shift) parts.push("SHIFT");
  const code = String(c.code || "");
  parts.push(KEY_GLYPHS[code] || code.replace(/^(Key|Digit)/, "").toUpperCase());
  return parts;
}

// "ALT + F9": how texts name a chord.
function chordText(chord) {
  return chordParts(chord).join(" + ");
}

function fmtDurTag(secs) {
  const s = Number(secs) || 0;
  return s >= 60 && s % 60 === 0 ? s / 60 + "m" : s + "s";
}

function hexToRgba(hex, opacityPct) {
  let digits = String(hex || "").replace(/[#\s]/g, "");
  if (!digits) digits = "09090b";
  if (digits.length === 3) digits = digits.split("").map((d) => d + d).join("");
  else digits = digits.padEnd(6, "0").slice(0, 6);
  const channel = (i) => {
    const pair = digits.slice(i, i + 2);
    return /^[0-9a-fA-F]{2}$/.test(pair) ? parseInt(pair, 16) : 0;
  };
  const a = Math.min(1, Math.max(0, Number(opacityPct) / 100 || 0));
  return "rgba(" + channel(0) + ", " + channel(2) + ", " + channel(4) + ", " + a.toFixed(2) + ")";
}

function normalizeHex6(text, fallback) {
  let digits = String(text === undefined || text === null ? "" : text).replace(/[^0-9a-fA-F]/g, "");
  if (digits.length === 3) digits = digits.split("").map((d) => d + d).join("");
  return digits.length === 6 ? "#" + digits.toLowerCase() : fallback || "#f4f4f5";
}
