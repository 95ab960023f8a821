// Clip thumbnails of a grid (the library's cards, the editor's media bin): an observed grid
// where only cards near the viewport hold a video element; the poster the back end made for
// the file (the listing's `poster_path`, or the "clip-poster" event for one it was still
// making) shown as an image, and only for a clip it makes none for a poster drawn once per
// file (the card's key: path, size and time) and kept as a small image across redraws,
// filters and searches; at most a few poster decodes at a time; hover plays where the grid asks for it.
// Needs: convertFileSrc, listen, libCardKey, fmtShortDur, card entries ({key, clip, el, refs: {thumb, poster, dur}},
// optionally `src`, the video's address). Each grid's thumbnails share one pool: the library's
// is `state.lib.thumbs` (made by library.js). Plain page-global functions; the page's single thread.
// Prefix: lib.
// Provides: libThumbPool, libThumbAttach, libThumbRetire, libThumbsWire.

const LIB_POSTER_W = 320;
const LIB_POSTER_H = 180;
const LIB_DECODES_AT_ONCE = 3;
const LIB_POSTER_TRIES = 8; // draws of a blank frame before the frame is taken as it is
const LIB_DECODE_LIMIT_MS = 15000; // a poster decode that hangs gives its place up
const LIB_DECODE_TRIES = 3; // decodes that failed or hung before a card goes without a poster

// Every grid's pool, and what "clip-poster" told by card key ({state, path}). Kept on the function, which exists before any script
// of the page runs (the library's state makes its pool while its script loads).
function libThumbShared() {
  if (!libThumbShared.kept) libThumbShared.kept = { pools: [], told: new Map() };
  return libThumbShared.kept;
}

// The shared state of one grid's thumbnails; `rootId` is the grid's scrolling element.
function libThumbPool(rootId) {
  const pool = { observer: null, queue: [], running: 0, byCard: new WeakMap(), byKey: new Map(), rootId };
  libThumbShared().pools.push(pool);
  return pool;
}

// Gives a card its thumbnail in the grid of `pool`; with `hover` the video plays under the pointer.
function libThumbAttach(entry, pool = state.lib.thumbs, hover = true) {
  const t = (entry.thumb = {
    video: null, posterUrl: "", posterDrawn: false, noPoster: false, failed: false, tries: 0,
    inView: false, hovered: false, queued: false, finish: null, retired: false,
  });
  entry.pool = pool;
  pool.byCard.set(entry.el, entry);
  pool.byKey.set(entry.key, entry);
  libThumbServedPoster(entry);
  if (!hover) return;
  const thumb = entry.refs.thumb;
  thumb.addEventListener("mouseenter", () => {
    t.hovered = true;
    if (t.retired) return;
    thumb.classList.add("playing");
    const video = libThumbVideo(entry);
    video.play().catch(() => {});
  });
  thumb.addEventListener("mouseleave", () => {
    t.hovered = false;
    thumb.classList.remove("playing");
    if (!t.video) return;
    t.video.pause();
    if (t.posterDrawn || !t.inView) libThumbRelease(entry);
  });
}

// The kept card entry of `clip` under `key` in `cards` (made by `make(key, clip)` the first
// time); a fresh listing of the same file keeps what the video taught us.
function libThumbCard(cards, key, clip, make) {
  let entry = cards.get(key);
  if (!entry) {
    entry = make(key, clip);
    cards.set(key, entry);
  } else if (entry.clip !== clip) {
    if (!(Number(clip.duration_secs) > 0) && entry.clip.duration_secs > 0) clip.duration_secs = entry.clip.duration_secs;
    entry.clip = clip;
  }
  return entry;
}

// Drops the entries of `cards` whose key is not in `listed`: their cards are forgotten.
function libThumbForgetUnlisted(cards, listed) {
  for (const [key, entry] of cards) {
    if (!listed.has(key)) {
      cards.delete(key);
      libForgetCard(entry);
    }
  }
}

// Puts the cards of `placed` into `grid` in that order, unless it holds them so already: the
// same cards in the same order stay where they are, so a redraw keeps the keyboard focus on a
// card's button. Cards taken out let their decoders go; new ones are observed.
function libThumbGridPlace(grid, pool, placed) {
  const now = grid.children;
  if (now.length === placed.length && placed.every((e, i) => now[i] === e.el)) return;
  const focused = grid.contains(document.activeElement) ? document.activeElement : null;
  const keep = new Set(placed);
  for (const el of now) {
    const entry = pool.byCard.get(el);
    if (entry && !keep.has(entry)) libThumbPlaced(entry, false);
  }
  const before = new Set(now);
  grid.replaceChildren(...placed.map((e) => e.el));
  for (const entry of placed) if (!before.has(entry.el)) libThumbPlaced(entry, true);
  if (focused && focused.isConnected) focused.focus();
}

// A card placed in the grid is observed; one taken out (scrolled far away) is not, and
// lets its decoder go. Its poster stays.
function libThumbPlaced(entry, placed) {
  if (!entry.thumb) return; // a card without a picture to draw
  const observer = libThumbObserver(entry.pool);
  if (placed) {
    if (observer) observer.observe(entry.el);
    return;
  }
  if (observer) observer.unobserve(entry.el);
  entry.thumb.inView = false;
  entry.thumb.hovered = false;
  entry.refs.thumb.classList.remove("playing");
  libThumbRelease(entry);
}

// A card that left the listing: no decoder, no observation, no poster image.
function libForgetCard(entry) {
  if (!entry.thumb) return;
  libThumbPlaced(entry, false);
  entry.thumb.posterUrl = "";
  if (entry.pool.byKey.get(entry.key) === entry) entry.pool.byKey.delete(entry.key);
}

// Shows the back end's poster of the card's clip when there is one; while one is being made
// the card waits for it rather than decode the video on the page, and a clip it could make
// none for keeps the placeholder. A kind of clip it makes none for (or whose poster file
// cannot be loaded) goes the video's way.
function libThumbServedPoster(entry) {
  const t = entry.thumb;
  const told = libThumbShared().told.get(entry.key) || entry.clip;
  const made = told.poster_state;
  const file = told.poster_path;
  t.awaiting = made === "pending";
  if (made === "failed") t.failed = true;
  if (made === "none" && t.inView) libThumbSeen(entry, true);
  if (t.posterDrawn || made !== "ready" || typeof file !== "string" || !file) return;
  const poster = entry.refs.poster;
  const url = convertFileSrc(file);
  t.posterDrawn = true;
  t.posterUrl = url;
  poster.onerror = () => {
    if (t.posterUrl !== url) return;
    poster.hidden = true;
    poster.removeAttribute("src");
    t.posterDrawn = false;
    t.posterUrl = "";
    t.awaiting = false;
    t.failed = false;
    if (t.inView) libThumbSeen(entry, true);
    libThumbPump(entry.pool);
  };
  poster.src = url;
  poster.hidden = false;
}

// "clip-poster": the back end made the poster of a listed clip (or could not).
function libThumbPosterMade(made) {
  if (!made || typeof made.file_path !== "string") return;
  const key = libCardKey(made);
  const shared = libThumbShared();
  shared.told.set(key, { poster_state: String(made.poster_state), poster_path: made.poster_path });
  for (const pool of shared.pools) {
    const entry = pool.byKey.get(key);
    if (!entry || !entry.thumb) continue;
    libThumbServedPoster(entry);
    libThumbPump(pool);
  }
}

function libThumbObserver(thumbs) {
  if (thumbs.observer || typeof IntersectionObserver !== "function") return thumbs.observer;
  thumbs.observer = new IntersectionObserver((records) => {
    for (const r of records) {
      const entry = thumbs.byCard.get(r.target);
      if (entry) libThumbSeen(entry, r.isIntersecting);
    }
    libThumbPump(thumbs);
  }, { root: $(thumbs.rootId), rootMargin: "240px 0px" });
  return thumbs.observer;
}

function libThumbSeen(entry, inView) {
  const t = entry.thumb;
  t.inView = inView;
  if (!inView) {
    if (!t.hovered) libThumbRelease(entry);
    return;
  }
  if (t.retired || t.posterDrawn || t.awaiting || t.failed || t.queued || t.video) return;
  t.queued = true;
  entry.pool.queue.push(entry);
}

// Starts queued poster decodes while places are free; cards that left the view meanwhile
// are dropped from the queue.
function libThumbPump(thumbs) {
  while (thumbs.running < LIB_DECODES_AT_ONCE && thumbs.queue.length) {
    const entry = thumbs.queue.shift();
    const t = entry.thumb;
    t.queued = false;
    if (!t.inView || t.retired || t.posterDrawn || t.failed || !entry.el.isConnected) continue;
    thumbs.running += 1;
    libThumbDecode(entry).then(() => {
      thumbs.running -= 1;
      libThumbPump(thumbs);
    });
  }
}

// One poster decode: answers once the poster is drawn, the clip turns out too short for
// one, or the decoder is released.
function libThumbDecode(entry) {
  const t = entry.thumb;
  return new Promise((resolve) => {
    const limit = setTimeout(() => {
      if (!t.hovered) libThumbRelease(entry);
      libThumbRetry(entry);
      done();
    }, LIB_DECODE_LIMIT_MS);
    function done() {
      clearTimeout(limit);
      if (t.finish === done) t.finish = null;
      resolve();
    }
    t.finish = done;
    if (!t.video) libThumbVideo(entry);
  });
}

// A decode that failed or hung goes to the back of the queue, a bounded number of times
// (a busy machine can stall a decoder; a damaged file fails every time).
function libThumbRetry(entry) {
  const t = entry.thumb;
  if (t.posterDrawn || t.noPoster) return;
  t.tries += 1;
  t.failed = t.tries >= LIB_DECODE_TRIES;
  if (!t.failed && !t.retired && t.inView && !t.queued) {
    t.queued = true;
    entry.pool.queue.push(entry);
    setTimeout(() => libThumbPump(entry.pool), 0);
  }
}

function libThumbFinish(entry) {
  const finish = entry.thumb.finish;
  if (finish) finish();
}

// The card's video, made with its source when it has none.
function libThumbVideo(entry) {
  const t = entry.thumb;
  if (t.video) return t.video;
  const video = document.createElement("video");
  video.className = "clip-video";
  video.muted = true;
  video.loop = true;
  video.playsInline = true;
  video.preload = "metadata";
  video.addEventListener("loadedmetadata", () => libThumbMetadata(entry, video));
  video.addEventListener("seeked", () => libThumbSeeked(entry, video));
  video.addEventListener("error", () => {
    if (t.video !== video) return;
    libThumbRelease(entry);
    libThumbRetry(entry);
  });
  video.src = entry.src || convertFileSrc(entry.clip.file_path);
  t.video = video;
  entry.refs.thumb.prepend(video);
  return video;
}

function libThumbMetadata(entry, video) {
  const t = entry.thumb;
  if (t.video !== video) return;
  const clip = entry.clip;
  const own = video.duration;
  const d = Number.isFinite(own) && own > 0 ? own : Number(clip.duration_secs) || 0;
  if (!(Number(clip.duration_secs) > 0) && d > 0) {
    clip.duration_secs = d;
    entry.refs.dur.textContent = fmtShortDur(d);
  }
  if (t.posterDrawn) return;
  if (d > 0.15) {
    video.currentTime = Math.min(0.25, 0.2 * d);
  } else {
    // Too short for a seek: the video's own first frame shows through, its source stays.
    t.noPoster = true;
    libThumbFinish(entry);
  }
}

function libThumbSeeked(entry, video) {
  const t = entry.thumb;
  if (t.video !== video || t.posterDrawn || t.drawing) return;
  t.drawing = true;
  libThumbDraw(entry, video, 1);
}

// Whether a drawn frame is empty: every sampled pixel transparent, or every one black
// (what WebKitGTK can hand over right at `seeked`).
function libPosterBlank(ctx) {
  let data;
  try {
    data = ctx.getImageData(0, 0, LIB_POSTER_W, LIB_POSTER_H).data;
  } catch (e) {
    return false; // unreadable: take it as drawn
  }
  let seen = false;
  for (let i = 0; i < data.length; i += 4 * 97) {
    if (data[i + 3] > 8 && (data[i] > 12 || data[i + 1] > 12 || data[i + 2] > 12)) return false;
    seen = true;
  }
  return seen;
}

// Draws the current frame; a blank one is drawn again a little later (a bounded number
// of times) before the decoder is let go, so the card never keeps an empty poster.
function libThumbDraw(entry, video, attempt) {
  const t = entry.thumb;
  if (t.video !== video) {
    t.drawing = false;
    return;
  }
  const canvas = document.createElement("canvas");
  canvas.width = LIB_POSTER_W;
  canvas.height = LIB_POSTER_H;
  canvas.className = "thumb-poster thumb-poster-fresh";
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  try {
    ctx.drawImage(video, 0, 0, LIB_POSTER_W, LIB_POSTER_H);
  } catch (e) {
    t.drawing = false;
    return; // drawing errors are ignored
  }
  if (attempt < LIB_POSTER_TRIES && libPosterBlank(ctx)) {
    // Half way, a tiny seek asks the decoder for the frame once more.
    if (attempt === LIB_POSTER_TRIES / 2) video.currentTime = video.currentTime + 0.001;
    setTimeout(() => libThumbDraw(entry, video, attempt + 1), 40 * attempt);
    return;
  }
  t.drawing = false;
  t.posterDrawn = true;
  libThumbShowPoster(entry, canvas);
  setTimeout(() => {
    if (t.video === video && !t.hovered && entry.el.isConnected) libThumbRelease(entry);
    libThumbFinish(entry);
  }, 40);
}

// Shows the fresh canvas at once, then keeps the picture as a small image (a JPEG of a
// few kilobytes instead of a canvas's backing store per card).
function libThumbShowPoster(entry, canvas) {
  const { thumb, poster } = entry.refs;
  const t = entry.thumb;
  thumb.querySelectorAll(".thumb-poster-fresh").forEach((c) => c.remove());
  poster.after(canvas);
  try {
    t.posterUrl = canvas.toDataURL("image/jpeg", 0.85);
  } catch (e) {
    return; // the canvas stays the poster
  }
  poster.src = t.posterUrl;
  const show = () => {
    if (poster.src !== t.posterUrl) return;
    poster.hidden = false;
    canvas.remove();
  };
  poster.decode().then(show, show);
}

// Lets the card's decoder go: the video is paused, emptied and taken out.
function libThumbRelease(entry) {
  const t = entry.thumb;
  const video = t.video;
  if (!video) return;
  t.video = null;
  t.drawing = false;
  video.pause();
  video.removeAttribute("src");
  video.load();
  video.remove();
  libThumbFinish(entry);
}

// A card whose file is being deleted touches the file no more: no decode, no hover
// playback (a hover can start when the player closes over the card, after the file went).
// A failed delete gives the card back.
function libThumbRetire(entry, retired) {
  if (!entry.thumb) return; // never drawn
  entry.thumb.retired = retired;
  if (retired) libThumbRelease(entry);
}

function libThumbsWire() {
  libThumbObserver(state.lib.thumbs);
  if (listen) listen("clip-poster", (e) => libThumbPosterMade(e && e.payload)).catch(() => {});
}
