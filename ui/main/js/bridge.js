// The main page's handles on the application bridge, and small DOM helpers. Plain
// page-global values; the page's single thread. Without the bridge (the page opened
// outside the application) every back-end call is skipped.
// Prefix: bridge.
// Provides: invoke, listen, convertFileSrc, appWindow, $, setText, makeEl, fitToField, pushChains,
// pushChained.

const BRIDGE_API = window.__ORVEX__ || null;
const invoke = BRIDGE_API ? BRIDGE_API.invoke : undefined;
const listen = BRIDGE_API ? BRIDGE_API.listen : undefined;
const convertFileSrc = BRIDGE_API ? BRIDGE_API.convertFileSrc : (path) => path;
const appWindow = BRIDGE_API ? BRIDGE_API.window : null;

function $(id) {
  return document.getElementById(id);
}

// Sets an element's text (outside text always goes in as text, never markup). A text the
// element already shows, as its only child, is left in place: putting in an equal one would
// still replace the node and lay out and repaint the element (a display-frame loop that
// writes a clock would do so on every frame).
function setText(id, text) {
  const node = typeof id === "string" ? $(id) : id;
  if (!node) return;
  const shown = node.firstChild;
  if (shown && shown === node.lastChild && shown.nodeType === Node.TEXT_NODE && shown.data === String(text)) return;
  node.textContent = text;
}

// A new element with a class and text.
function makeEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// `text` cut to what the field `field` takes (its maxlength, counted as the field counts),
// never inside a character: a value set by script is not held to the limit as typing is.
function fitToField(field, text) {
  const limit = field.maxLength;
  if (!(limit >= 0) || text.length <= limit) return text;
  let kept = "";
  for (const ch of text) {
    if (kept.length + ch.length > limit) break;
    kept += ch;
  }
  return kept;
}

// Pushes of one record go out one after another, so the back end ends on the last
// state; the promise answers this push (rejecting with the error text).
const pushChains = new Map();
function pushChained(command, args) {
  if (!invoke) return Promise.resolve(null);
  const snapshot = JSON.parse(JSON.stringify(args)); // the state as it is now, not when sent
  const previous = pushChains.get(command);
  const sent = previous ? previous.then(() => invoke(command, snapshot)) : invoke(command, snapshot);
  const settled = sent.catch(() => {});
  pushChains.set(command, settled);
  settled.then(() => {
    if (pushChains.get(command) === settled) pushChains.delete(command);
  });
  return sent;
}
