// The page's small helpers, one copy each for every part: waiting, coercing outside values,
// clamping, showing and hiding. Plain page-global functions; the page's single thread.

// A promise that settles after `ms` milliseconds.
function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A text as it is; anything else as the empty text.
function textOrEmpty(value) {
  return typeof value === "string" ? value : "";
}

// A finite number, or a text that reads as one, as a number; anything else (the empty
// text and null included) as `fallback`.
function toNumber(value, fallback = 0) {
  if (value === "" || value === null || value === undefined) return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

// v held within lo..hi; a range that came out inverted (lo above hi) gives hi.
function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

// Shows or hides the element with this id, when the page has one.
function setShown(id, shown) {
  const node = document.getElementById(id);
  if (node) node.hidden = !shown;
}
