// The social tab's feed, composer, creators directory and right rail: the three loads of
// a reload, the post cards with their likes, comments, follows, shares and deletes, the
// game channels and the "following" view, the composer that uploads a library clip to
// the hosted storage and publishes the post, the creators directory and the rail's
// streak, friends, quest, trending and session cards.
// Needs social_auth.js (sbFetch, socialState, requireSocialAuth, switchSocialSubView,
// syncAccountUI, setDesktopAuthMode, renderAvatarEl, providerLabel, relTime, SUPABASE_URL),
// the library's state.clips, the engine's state.running and getActiveQualityProfile,
// state.hotkeys with chordText, RES_META/FPS_META, the bridge's invoke, showToast,
// switchTab and makeEl/setText, the editor's openClipInEditorWorkspace; the profile editor's connection chips
// (renderDesktopConnChipsHtml) and its outside-link opener (openExternalLink). Private state in state.socialFeed. The page's single thread.
// Prefix: socFeed.
// Provides: refreshOrvexSocial, renderSocialFeed, renderSocialCreators, renderRightRailWidgets,
// openSocialComposer, populateComposerClipsDropdown, wireSocialFeed.

const SOC_FEED_STREAK_KEY = "orvex_streak_dates_v1";
const SOC_FEED_STREAK_KEEP = 14;
const SOC_FEED_SITE = "https://orvex.gg/";
const SOC_FEED_BUCKET_PATH = "/storage/v1/object/orvex-media/";
const SOC_FEED_PUBLIC_PATH = "/storage/v1/object/public/orvex-media/";
const SOC_FEED_POSTS_QUERY = "/rest/v1/social_posts?select=*,author:profiles!social_posts_author_id_fkey(*),post_likes(user_id)," +
  "post_comments(id,body,created_at,author_id,author:profiles!post_comments_author_id_fkey(username,display_name,avatar_url))" +
  "&order=created_at.desc&limit=40";
const SOC_FEED_CREATORS_QUERY = "/rest/v1/profiles?select=*&order=created_at.asc&limit=50";
const SOC_FEED_FOLLOWS_QUERY = "/rest/v1/user_follows?select=follower_id,following_id";
const SOC_FEED_WEEK = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const SOC_FEED_DEFAULT_LABEL = "1080p • 60 FPS • NVENC";
const SOC_FEED_DEFAULT_SECS = 30;
// Clip objects uploaded for a post that is not in yet (a JSON list of object paths): a
// publish cut short by an outage or a closed window leaves no public clip without a post,
// the next reload of the feed deletes it.
const SOC_FEED_PENDING_KEY = "orvex_social_pending_clips_v1";

// Media stage themes: the first rule that matches the lower-cased game tag wins.
const SOC_FEED_STAGES = [
  [(t) => t.includes("valorant"), "game-val"],
  [(t) => t.includes("roblox"), "game-rbx"],
  [(t) => t.includes("counter-strike") || t === "cs2", "game-cs2"],
  [(t) => t.includes("apex"), "game-apex"],
  [(t) => t.includes("minecraft"), "game-mc"],
  [(t) => t.includes("fortnite"), "game-fn"],
];

// Clip containers the composer uploads: extension to content type.
const SOC_FEED_CLIP_TYPES = { mp4: "video/mp4", webm: "video/webm" };
// The largest clip the back end reads for a post: 50 MB.
const SOC_FEED_MAX_CLIP_BYTES = 50 * 1048576;

state.socialFeed = {
  pending: new Set(), // "like:<post>" / "follow:<profile>" requests under way
  // The cards drawn last, by post / profile id: { key, node }. A redraw reuses a card whose
  // key (everything it is drawn from) is unchanged, so it keeps its layout, its focus and
  // its playing video.
  postCards: new Map(),
  creatorCards: new Map(),
  publishing: null, // the clip object of the publish under way
  sweeping: false, // the pending clips' sweep is under way
  trimClip: null, // the clip the composer's "Trim in Editor" opens
  creatorsLoaded: false, // a load of the creators has answered
};

// ---- small helpers --------------------------------------------------------------------

function socFeedList(value) {
  return Array.isArray(value) ? value : [];
}

function socFeedObj(value) {
  return isObject(value) ? value : {};
}

function socFeedMyId() {
  const p = socialState.profile;
  return sbSignedIn() && p.id !== undefined && p.id !== null ? String(p.id) : null;
}

function socFeedFollowSet() {
  const me = socFeedMyId();
  const set = new Set();
  if (!me) return set;
  for (const e of socialState.follows) if (isObject(e) && String(e.follower_id) === me) set.add(String(e.following_id));
  return set;
}

function socFeedColor(value, fallback) {
  const text = textOrEmpty(value).trim();
  return /^#[0-9a-fA-F]{6}$/.test(text) ? text : fallback;
}

// A profile's avatar element (only a checked address reaches the image).
function socFeedAvatar(profile, className) {
  const el = makeEl("span", "soc-avatar " + className);
  const p = socFeedObj(profile);
  renderAvatarEl(el, Object.assign({}, p, { avatar_url: safeWebUrl(p.avatar_url) }));
  return el;
}

function socFeedName(profile, fallback) {
  const p = socFeedObj(profile);
  return textOrEmpty(p.display_name) || textOrEmpty(p.username) || fallback;
}

function socFeedGameStageClass(tag) {
  const t = textOrEmpty(tag).toLowerCase();
  const hit = SOC_FEED_STAGES.find(([test]) => test(t));
  return hit ? hit[1] : "";
}

function socFeedPlural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

function socFeedEncode(id) {
  return encodeURIComponent(String(id));
}

// The cards for `items` in order, each reused from `cache` when its key is unchanged, else
// built anew by `build(item, oldCard)`; `cache` then holds exactly these. An id seen twice
// gets a card of its own.
function socFeedKeyedCards(cache, items, idOf, keyOf, build) {
  const next = new Map();
  const nodes = items.map((item) => {
    const id = idOf(item);
    const key = keyOf(item);
    const hit = cache.get(id);
    if (next.has(id)) return build(item, null);
    const node = hit && hit.key === key ? hit.node : build(item, hit ? hit.node : null);
    next.set(id, { key, node });
    return node;
  });
  cache.clear();
  for (const [id, entry] of next) cache.set(id, entry);
  return nodes;
}

// Makes `parent`'s children exactly `nodes`, in order, moving only those out of place.
function socFeedPlace(parent, nodes) {
  let at = parent.firstChild;
  for (const node of nodes) {
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

// ---- loads ----------------------------------------------------------------------------

async function refreshOrvexSocial() {
  populateComposerClipsDropdown();
  let answers;
  try {
    answers = await Promise.all([SOC_FEED_POSTS_QUERY, SOC_FEED_CREATORS_QUERY, SOC_FEED_FOLLOWS_QUERY].map((q) => sbFetch(q)));
  } catch (err) {
    console.warn("Social refresh warning:", errorText(err));
    return;
  }
  socialState.posts = socFeedList(answers[0]);
  socialState.creators = socFeedList(answers[1]);
  state.socialFeed.creatorsLoaded = true;
  socialState.follows = socFeedList(answers[2]);
  socFeedSweepPending();
  setText("soc-count-posts", String(socialState.posts.length));
  setText("soc-count-creators", String(socialState.creators.length));
  setText("soc-count-following", String(socFeedFollowSet().size));
  renderSocialFeed();
  renderSocialCreators();
  syncAccountUI();
}

// ---- feed -----------------------------------------------------------------------------

function socFeedVisiblePosts() {
  const me = socFeedMyId();
  let posts = socialState.posts.filter(isObject);
  if (socialState.subView === "following") {
    const follows = socFeedFollowSet();
    posts = posts.filter((p) => follows.has(String(p.author_id)) || (me !== null && String(p.author_id) === me));
  }
  const filter = String(socialState.gameFilter || "all").toLowerCase();
  if (filter !== "all") posts = posts.filter((p) => textOrEmpty(p.game_tag).toLowerCase() === filter);
  return posts;
}

function socFeedEmptyCard(bold, line) {
  const card = makeEl("div", "glass-pane soc-empty-card");
  card.append(makeEl("strong", "", bold), makeEl("div", "muted", line));
  return card;
}

function socFeedFollowButton(targetId, followed, small) {
  const b = makeEl("button", "btn-glass compact soc-follow-btn" + (followed ? " solid following" : ""),
    small ? (followed ? "✓" : "+ Follow") : (followed ? "Following ✓" : "+ Follow"));
  b.type = "button";
  b.dataset.socFollow = String(targetId);
  if (state.socialFeed.pending.has("follow:" + targetId)) b.disabled = true;
  return b;
}

function socFeedProviderChip(provider) {
  const prov = textOrEmpty(provider) || "email";
  const [style, label] = prov === "discord" ? ["discord", "Discord"] : prov === "google" ? ["google", "Google"] : ["orvex", "Orvex"];
  return makeEl("span", "soc-prov-chip " + style, label);
}

function socFeedHead(post, author, me, follows) {
  const head = makeEl("div", "soc-post-head");
  const who = makeEl("div", "soc-post-who");
  const line = makeEl("div", "soc-post-names");
  line.append(makeEl("span", "soc-post-name", socFeedName(author, "Player")),
    makeEl("span", "muted", "@" + (textOrEmpty(author.username) || "player")),
    socFeedProviderChip(author.auth_provider),
    makeEl("span", "muted soc-post-time", "• " + relTime(post.created_at)));
  who.append(line, makeEl("div", "muted soc-post-status", textOrEmpty(author.status_text) || "Clipping on Orvex"));
  const right = makeEl("div", "soc-post-right");
  right.append(makeEl("span", "soc-game-pill", textOrEmpty(post.game_tag) || "Gaming"));
  const authorId = String(post.author_id);
  if (me !== null && authorId === me) {
    const del = makeEl("button", "btn-glass compact danger", "Delete");
    del.type = "button";
    del.dataset.socDelPost = String(post.id);
    right.append(del);
  } else {
    right.append(socFeedFollowButton(authorId, follows.has(authorId), false));
  }
  head.append(socFeedAvatar(author, "soc-post-av"), who, right);
  return head;
}

// A post's stage. A card redrawn for a changed count takes over its old card's video of
// the same address: a new media element would load (and stop) the clip again, and in the
// desktop host each one costs a media pipeline built while the page waits.
function socFeedMedia(post, oldCard) {
  const stage = makeEl("div", "soc-media-stage");
  const theme = socFeedGameStageClass(post.game_tag);
  if (theme) stage.classList.add(theme);
  const src = safeWebUrl(post.video_url);
  const kept = oldCard && oldCard.querySelector("video.soc-video");
  if (src && kept && kept.getAttribute("src") === src) {
    stage.append(kept);
    return stage;
  }
  if (src) {
    const video = document.createElement("video");
    video.className = "soc-video";
    video.controls = true;
    video.playsInline = true;
    video.preload = "metadata";
    video.src = src;
    stage.append(video);
    return stage;
  }
  const card = makeEl("div", "soc-highlight");
  const secs = Number(post.duration_secs) || SOC_FEED_DEFAULT_SECS;
  card.append(makeEl("span", "soc-play-mark", "▶"),
    makeEl("span", "soc-highlight-badge", "● " + (textOrEmpty(post.game_tag) || "Orvex") + " • " + secs + "s CLIP"),
    makeEl("div", "soc-highlight-title", textOrEmpty(post.title)),
    makeEl("div", "muted soc-highlight-meta",
      (textOrEmpty(post.resolution_label) || SOC_FEED_DEFAULT_LABEL) + " • " + (Number(post.views_count) || 0) + " views"));
  stage.append(card);
  return stage;
}

// A post's comments in time order (oldest first).
function socFeedComments(post) {
  const time = (c) => {
    const t = Date.parse(c.created_at);
    return Number.isNaN(t) ? 0 : t;
  };
  return socFeedList(post.post_comments).filter(isObject).slice().sort((a, b) => time(a) - time(b));
}

function socFeedPostCard(post, me, follows, oldCard = null) {
  const author = socFeedObj(post.author);
  const id = String(post.id);
  const card = makeEl("article", "glass-pane soc-post");
  card.dataset.postId = id;
  card.append(socFeedHead(post, author, me, follows), makeEl("h3", "soc-post-title", textOrEmpty(post.title)));
  const caption = textOrEmpty(post.caption);
  if (caption) card.append(makeEl("p", "soc-post-caption", caption));
  card.append(socFeedMedia(post, oldCard));

  const likes = socFeedList(post.post_likes).filter(isObject);
  const liked = me !== null && likes.some((l) => String(l.user_id) === me);
  const comments = socFeedComments(post);
  const foot = makeEl("div", "soc-post-foot");
  const like = makeEl("button", "soc-foot-btn soc-like" + (liked ? " liked" : ""), (liked ? "♥" : "♡") + " " + likes.length);
  like.type = "button";
  like.dataset.socLike = id;
  if (state.socialFeed.pending.has("like:" + id)) like.disabled = true;
  const toggle = makeEl("button", "soc-foot-btn", "💬 " + socFeedPlural(comments.length, "Comment", "Comments"));
  toggle.type = "button";
  toggle.dataset.socToggleComments = id;
  const share = makeEl("button", "soc-foot-btn", "Share ↗");
  share.type = "button";
  share.dataset.socShare = id;
  foot.append(like, toggle, share);
  card.append(foot);

  const shown = socialState.openCommentPosts.has(id) ? comments : comments.slice(-2);
  if (shown.length > 0) {
    const list = makeEl("div", "soc-comments");
    for (const c of shown) {
      const row = makeEl("div", "soc-comment");
      const cAuthor = socFeedObj(c.author);
      row.append(makeEl("span", "soc-comment-author", "@" + (textOrEmpty(cAuthor.username) || "player")),
        makeEl("span", "soc-comment-body", textOrEmpty(c.body)),
        makeEl("span", "muted soc-comment-time", relTime(c.created_at)));
      list.append(row);
    }
    card.append(list);
  }
  const entry = makeEl("div", "soc-comment-row");
  const input = makeEl("input", "text-field soc-comment-in");
  input.maxLength = 320;
  input.placeholder = "Add a comment…";
  input.setAttribute("aria-label", "Add a comment");
  input.dataset.socCommentIn = id;
  const send = makeEl("button", "btn-glass compact", "Post");
  send.type = "button";
  send.dataset.socCommentSend = id;
  entry.append(input, send);
  card.append(entry);
  return card;
}

// Everything a post's card is drawn from besides constants: the row itself, the viewer,
// the follow and the requests under way, whether all comments show, and the relative times.
function socFeedPostKey(post, me, follows) {
  const id = String(post.id);
  const authorId = String(post.author_id);
  const pending = state.socialFeed.pending;
  const times = socFeedList(post.post_comments).map((c) => (isObject(c) ? relTime(c.created_at) : ""));
  return JSON.stringify([post, me, follows.has(authorId), pending.has("like:" + id), pending.has("follow:" + authorId),
    socialState.openCommentPosts.has(id), relTime(post.created_at), times]);
}

function renderSocialFeed() {
  const stream = $("soc-feed-stream");
  if (!stream) return;
  // What the user typed under a post survives the redraw.
  const typed = new Map();
  stream.querySelectorAll("[data-soc-comment-in]").forEach((i) => {
    if (i.value) typed.set(i.dataset.socCommentIn, i.value);
  });
  const posts = socFeedVisiblePosts();
  if (posts.length === 0) {
    stream.replaceChildren(socialState.subView === "following"
      ? socFeedEmptyCard("No posts from followed creators yet", "Follow creators in the Friends rail or Creators tab!")
      : socFeedEmptyCard("No clips in this game channel yet", "Click + Post Clip above to share the first highlight here."));
    return;
  }
  const me = socFeedMyId();
  const follows = socFeedFollowSet();
  socFeedPlace(stream, socFeedKeyedCards(state.socialFeed.postCards, posts, (p) => String(p.id),
    (p) => socFeedPostKey(p, me, follows), (p, old) => socFeedPostCard(p, me, follows, old)));
  if (typed.size > 0) {
    stream.querySelectorAll("[data-soc-comment-in]").forEach((i) => {
      if (typed.has(i.dataset.socCommentIn)) i.value = typed.get(i.dataset.socCommentIn);
    });
  }
}

// ---- creators -------------------------------------------------------------------------

// The connection chips the profile editor draws (its escaped markup), parsed in a
// template so nothing runs while it is read.
function socFeedChips(connections) {
  const markup = renderDesktopConnChipsHtml(connections, 4);
  if (typeof markup !== "string" || !markup) return null;
  const tpl = document.createElement("template");
  tpl.innerHTML = markup;
  if (!tpl.content.childNodes.length) return null;
  const box = makeEl("div", "soc-creator-chips");
  box.append(tpl.content);
  return box;
}

function socFeedCreatorCard(c, me, follows, counted) {
  const id = String(c.id);
  const card = makeEl("div", "glass-pane soc-creator-card");
  const bar = makeEl("div", "soc-creator-bar");
  bar.style.background = "linear-gradient(90deg, " + socFeedColor(c.banner_color, "#8b5cf6") + ", #38bdf8)";
  const head = makeEl("div", "soc-creator-head");
  const names = makeEl("div", "soc-creator-names");
  const top = makeEl("div", "soc-creator-top");
  const prov = textOrEmpty(c.auth_provider);
  top.append(makeEl("span", "soc-creator-name", textOrEmpty(c.display_name)),
    makeEl("span", "soc-prov-chip " + (prov.replace(/[^a-z0-9_-]/gi, "") || "email"), providerLabel(c.auth_provider)));
  names.append(top, makeEl("div", "muted soc-creator-line",
    "@" + textOrEmpty(c.username) + " • " + (textOrEmpty(c.favorite_game) || "VALORANT")));
  head.append(socFeedAvatar(c, "soc-creator-av"), names);
  if (me !== null && id === me) head.append(makeEl("span", "soc-you-badge", "You"));
  else head.append(socFeedFollowButton(id, follows.has(id), false));
  card.append(bar, head, makeEl("p", "soc-creator-bio",
    textOrEmpty(c.bio) || textOrEmpty(c.status_text) || "Clipping on Orvex Studio."));
  const chips = socFeedChips(c.connections);
  if (chips) card.append(chips);
  const clips = counted.clips(id);
  const followers = counted.followers(id);
  const counts = makeEl("div", "soc-creator-counts");
  counts.append(makeEl("span", "", socFeedPlural(clips, "Clips", "Clips")), makeEl("span", "", socFeedPlural(followers, "Followers", "Followers")));
  card.append(counts);
  return card;
}

function renderSocialCreators() {
  const grid = $("soc-creators-grid");
  if (!grid) return;
  const me = socFeedMyId();
  const follows = socFeedFollowSet();
  // Clip and follower counts in one pass each, for the cards' keys and their drawing.
  const clips = new Map();
  for (const p of socialState.posts) if (isObject(p)) clips.set(String(p.author_id), (clips.get(String(p.author_id)) || 0) + 1);
  const followers = new Map();
  for (const e of socialState.follows) {
    if (isObject(e)) followers.set(String(e.following_id), (followers.get(String(e.following_id)) || 0) + 1);
  }
  const counts = { clips: (id) => clips.get(id) || 0, followers: (id) => followers.get(id) || 0 };
  const chips = typeof window.renderDesktopConnChipsHtml === "function";
  const pending = state.socialFeed.pending;
  socFeedPlace(grid, socFeedKeyedCards(state.socialFeed.creatorCards, socialState.creators.filter(isObject), (c) => String(c.id),
    (c) => {
      const id = String(c.id);
      return JSON.stringify([c, me, follows.has(id), pending.has("follow:" + id), counts.clips(id), counts.followers(id), chips]);
    },
    (c) => socFeedCreatorCard(c, me, follows, counts)));
}

// ---- right rail -----------------------------------------------------------------------

// The texts of a list kept in the page's storage under `key` (none when absent or unreadable).
function socFeedStoredTexts(key) {
  try {
    const list = JSON.parse(localStorage.getItem(key));
    return Array.isArray(list) ? list.filter((d) => typeof d === "string") : [];
  } catch (e) {
    return [];
  }
}

function socFeedStoredDates() {
  return socFeedStoredTexts(SOC_FEED_STREAK_KEY);
}

function socFeedUpdateStreakWidget() {
  const now = new Date();
  const today = now.toISOString().slice(0, 10);
  let dates = socFeedStoredDates();
  if (!dates.includes(today)) {
    dates = dates.concat(today).slice(-SOC_FEED_STREAK_KEEP);
    try {
      localStorage.setItem(SOC_FEED_STREAK_KEY, JSON.stringify(dates));
    } catch (e) {
      // Storage refused: the streak shows, unsaved.
    }
  }
  const streak = Math.min(7, Math.max(1, dates.length));
  setText("streak-days-title", streak + " day streak");
  const row = $("streak-week-row");
  if (!row) return;
  const todayIndex = (now.getDay() + 6) % 7;
  row.replaceChildren(...SOC_FEED_WEEK.map((name, i) => {
    const offset = i - todayIndex;
    const done = offset <= 0 && offset > -streak;
    const day = makeEl("div", "soc-streak-day" + (done ? " done" : "") + (offset === 0 ? " today" : ""));
    day.append(makeEl("span", "soc-streak-mark", done ? "✓" : ""), makeEl("span", "soc-streak-name", name));
    return day;
  }));
}

function socFeedFriends(me, follows) {
  const list = $("rw-friends-list");
  if (!list) return;
  const others = socialState.creators.filter((c) => isObject(c) && String(c.id) !== me);
  const picked = others.filter((c) => follows.has(String(c.id))).concat(others.filter((c) => !follows.has(String(c.id)))).slice(0, 5);
  if (picked.length === 0) {
    // Before the first load the list is still coming; after it, there is nobody else yet.
    list.replaceChildren(makeEl("div", "muted soc-rw-empty",
      state.socialFeed.creatorsLoaded ? "No other creators yet." : "Loading Orvex creators…"));
    return;
  }
  list.replaceChildren(...picked.map((c) => {
    const row = makeEl("div", "soc-rw-row");
    const av = makeEl("span", "soc-rw-av");
    av.append(socFeedAvatar(c, "soc-rw-avatar"), makeEl("span", "soc-rw-dot"));
    const names = makeEl("div", "soc-rw-names");
    names.append(makeEl("div", "soc-rw-name", socFeedName(c, "")),
      makeEl("div", "muted soc-rw-line", (textOrEmpty(c.favorite_game) || "VALORANT") + " • @" + textOrEmpty(c.username)));
    const b = socFeedFollowButton(String(c.id), follows.has(String(c.id)), true);
    b.classList.add("soc-rw-follow");
    row.append(av, names, b);
    return row;
  }));
}

function socFeedQuestTask(id, done) {
  const task = $(id);
  if (!task) return;
  task.classList.toggle("done", done);
  const mark = task.querySelector(".soc-quest-mark");
  if (mark) mark.textContent = done ? "✓" : "○";
}

function socFeedQuest(me) {
  const signedIn = me !== null;
  const posted = signedIn && socialState.posts.some((p) => isObject(p) && String(p.author_id) === me);
  socFeedQuestTask("q-task-signin", signedIn);
  socFeedQuestTask("q-task-post", posted);
  setText("btn-rw-quest-cta", !signedIn ? "Sign In to Start Quest" : posted ? "✓ Founder Badge Unlocked" : "Post a Clip to Finish →");
}

function socFeedTrending() {
  document.querySelectorAll("[data-trend-cnt]").forEach((el) => {
    const game = String(el.dataset.trendCnt).toLowerCase();
    const n = socialState.posts.filter((p) => isObject(p) && textOrEmpty(p.game_tag).toLowerCase() === game).length;
    el.textContent = n === 0 ? "Live feed" : socFeedPlural(n, "clip", "clips");
  });
}

function socFeedSessionCard() {
  const clips = Array.isArray(state.clips) ? state.clips : [];
  const button = $("btn-soc-sess-action");
  let title;
  let sub;
  let mode;
  if (clips.length > 0) {
    title = "Latest clip ready: " + textOrEmpty(clips[0].file_name);
    sub = clips.length + " saved " + (clips.length === 1 ? "clip" : "clips") + " in your Library — share to Orvex Social in one click";
    mode = "share";
  } else if (state.running) {
    title = "Replay Buffer Armed & Listening";
    sub = "Press your clip hotkey in-game to capture instant zero-copy NVENC highlights";
    mode = "record";
  } else {
    const slot = state.hotkeys && Array.isArray(state.hotkeys.clip_bindings) ? state.hotkeys.clip_bindings[0] : null;
    const chord = slot && slot.chord ? chordText(slot.chord) : "ALT + F10";
    title = "Ready to clip your next session";
    sub = "Press " + chord + " in-game to save an instant zero-copy NVENC replay";
    mode = "record";
  }
  setText("soc-sess-title", title);
  setText("soc-sess-sub", sub);
  if (button) {
    button.textContent = mode === "share" ? "Share Clip →" : "Open Recorder";
    button.dataset.mode = mode;
  }
}

function renderRightRailWidgets() {
  const me = socFeedMyId();
  socFeedUpdateStreakWidget();
  socFeedFriends(me, socFeedFollowSet());
  socFeedQuest(me);
  socFeedTrending();
  socFeedSessionCard();
}

// ---- channels -------------------------------------------------------------------------

function socFeedSelectGameChannel(game) {
  socialState.gameFilter = game ? String(game) : "all";
  document.querySelectorAll("#tab-social [data-soc-game]").forEach((el) =>
    el.classList.toggle("active", el.dataset.socGame === socialState.gameFilter));
  if (socialState.subView !== "feed" && socialState.subView !== "following") switchSocialSubView("feed");
  else renderSocialFeed();
}

// ---- actions --------------------------------------------------------------------------

// A delete that must have removed a row: asks for the representation, and an empty one
// (the row was gone already, or is not the user's) is an error.
async function socFeedDeleteRows(path, missingText) {
  const rows = await sbFetch(path, { method: "DELETE", headers: { Prefer: "return=representation" } });
  if (!Array.isArray(rows) || rows.length === 0) throw new Error(missingText);
  return rows;
}

function socFeedPost(id) {
  return socialState.posts.find((p) => isObject(p) && String(p.id) === id) || null;
}

// Runs one like or follow request with its buttons disabled, then reloads.
async function socFeedPendingAction(key, attr, value, work) {
  const pending = state.socialFeed.pending;
  if (pending.has(key)) return;
  pending.add(key);
  const buttons = () => Array.from(document.querySelectorAll("#tab-social [" + attr + "]")).filter((b) => b.getAttribute(attr) === value);
  buttons().forEach((b) => { b.disabled = true; });
  try {
    await work();
    await refreshOrvexSocial();
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    pending.delete(key);
    buttons().forEach((b) => { b.disabled = false; });
  }
}

function socFeedLike(postId) {
  if (!requireSocialAuth()) return;
  const me = socFeedMyId();
  const post = socFeedPost(postId);
  const liked = !!post && socFeedList(post.post_likes).some((l) => isObject(l) && String(l.user_id) === me);
  socFeedPendingAction("like:" + postId, "data-soc-like", postId, () => liked
    ? socFeedDeleteRows("/rest/v1/post_likes?post_id=eq." + socFeedEncode(postId) + "&user_id=eq." + socFeedEncode(me),
      "That like was already removed.")
    : sbFetch("/rest/v1/post_likes", { method: "POST", body: { post_id: postId, user_id: me } }));
}

function socFeedFollow(targetId) {
  if (!requireSocialAuth()) return;
  const me = socFeedMyId();
  if (targetId === me) return;
  const following = socFeedFollowSet().has(targetId);
  socFeedPendingAction("follow:" + targetId, "data-soc-follow", targetId, () => following
    ? socFeedDeleteRows("/rest/v1/user_follows?follower_id=eq." + socFeedEncode(me) + "&following_id=eq." + socFeedEncode(targetId),
      "You no longer follow this creator.")
    : sbFetch("/rest/v1/user_follows", { method: "POST", body: { follower_id: me, following_id: targetId } }));
}

// The object path of a clip this user uploaded, read from a post's public address; null
// for anything else (another host, another user's folder, an odd name).
function socFeedOwnObjectPath(videoUrl, me) {
  const prefix = SUPABASE_URL + SOC_FEED_PUBLIC_PATH;
  const url = textOrEmpty(videoUrl);
  if (!me || !SUPABASE_URL || !url.startsWith(prefix)) return null;
  const name = url.slice(prefix.length);
  if (!/^[A-Za-z0-9._-]+\/[A-Za-z0-9._-]+$/.test(name)) return null;
  const [folder, file] = name.split("/");
  if (folder !== me || file === "." || file === "..") return null;
  return name;
}

function socFeedObjectUrl(objectPath) {
  return SOC_FEED_BUCKET_PATH + objectPath.split("/").map(encodeURIComponent).join("/");
}

function socFeedDeleteObject(objectPath) {
  return sbFetch(socFeedObjectUrl(objectPath), { method: "DELETE" });
}

function socFeedPendingList() {
  return socFeedStoredTexts(SOC_FEED_PENDING_KEY);
}

function socFeedSetPending(objectPath, pending) {
  const list = socFeedPendingList().filter((p) => p !== objectPath);
  if (pending) list.push(objectPath);
  try {
    if (list.length > 0) localStorage.setItem(SOC_FEED_PENDING_KEY, JSON.stringify(list));
    else localStorage.removeItem(SOC_FEED_PENDING_KEY);
  } catch (e) {
    // Storage refused: the object is deleted now or stays.
  }
}

// Deletes the signed-in user's pending clip objects that no post names (a post whose
// answer was lost keeps its clip); an object gone already counts as deleted. One sweep at
// a time, and never the object of a publish still under way.
async function socFeedSweepPending() {
  const me = socFeedMyId();
  const feed = state.socialFeed;
  if (!me || !SUPABASE_URL || feed.sweeping) return;
  feed.sweeping = true;
  try {
    for (const objectPath of socFeedPendingList()) {
      if (!objectPath.startsWith(me + "/") || feed.publishing === objectPath) continue;
      const url = SUPABASE_URL + SOC_FEED_PUBLIC_PATH + objectPath;
      const posts = await sbFetch("/rest/v1/social_posts?select=id&author_id=eq." + socFeedEncode(me) +
        "&video_url=eq." + socFeedEncode(url));
      if (socFeedList(posts).length === 0) {
        try {
          await socFeedDeleteObject(objectPath);
        } catch (err) {
          if (err.status !== 404 && err.status !== 400) throw err; // gone, or never there
        }
      }
      socFeedSetPending(objectPath, false);
    }
  } catch (err) {
    console.warn("Pending clip cleanup will try again:", errorText(err));
  } finally {
    feed.sweeping = false;
  }
}

async function socFeedDeletePost(postId) {
  const me = socFeedMyId();
  const post = socFeedPost(postId);
  try {
    const rows = await socFeedDeleteRows("/rest/v1/social_posts?id=eq." + socFeedEncode(postId),
      "The post was not deleted: it is gone already or not yours.");
    const row = isObject(rows[0]) ? rows[0] : post || {};
    const objectPath = socFeedOwnObjectPath(row.video_url, me);
    if (objectPath) {
      try {
        await socFeedDeleteObject(objectPath);
      } catch (err) {
        showToast("The post's clip could not be removed from storage: " + errorText(err), true);
      }
    }
    await refreshOrvexSocial();
    showToast("Deleted post from Orvex Social");
  } catch (err) {
    showToast(errorText(err), true);
  }
}

async function socFeedSubmitInlineComment(postId) {
  if (!requireSocialAuth()) return;
  const id = String(postId);
  const input = Array.from(document.querySelectorAll("#tab-social [data-soc-comment-in]")).find((i) => i.dataset.socCommentIn === id);
  const body = input ? input.value.trim() : "";
  if (!body) return;
  try {
    await sbFetch("/rest/v1/post_comments", { method: "POST", body: { post_id: id, author_id: socFeedMyId(), body } });
    input.value = "";
    socialState.openCommentPosts.add(id);
    await refreshOrvexSocial();
  } catch (err) {
    showToast(errorText(err), true);
  }
}

async function socFeedShare(postId) {
  const post = socFeedPost(postId);
  const link = (post && textOrEmpty(post.video_url)) || SOC_FEED_SITE + "#social-" + postId;
  try {
    await navigator.clipboard.writeText(link);
  } catch (e) {
    // The clipboard refused: the toast still shows.
  }
  showToast("Copied Orvex Social share link to clipboard!");
}

function socFeedToggleComments(postId) {
  const open = socialState.openCommentPosts;
  if (open.has(postId)) open.delete(postId);
  else open.add(postId);
  renderSocialFeed();
  const input = Array.from(document.querySelectorAll("#soc-feed-stream [data-soc-comment-in]")).find((i) => i.dataset.socCommentIn === postId);
  if (input) input.focus();
}

// Outside links go through the profile editor's opener (the default browser, http/https only).
function socFeedOpenLink(url) {
  openExternalLink(url);
}

// One listener for the whole tab; the first matching control wins.
const SOC_FEED_CLICKS = [
  ["data-soc-like", socFeedLike],
  ["data-soc-toggle-comments", socFeedToggleComments],
  ["data-soc-comment-send", socFeedSubmitInlineComment],
  ["data-soc-follow", socFeedFollow],
  ["data-soc-del-post", socFeedDeletePost],
  ["data-soc-ext-url", socFeedOpenLink],
  ["data-soc-share", socFeedShare],
];

function socFeedClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  for (const [attr, act] of SOC_FEED_CLICKS) {
    const el = target.closest("[" + attr + "]");
    if (el && !el.disabled) {
      act(el.getAttribute(attr));
      return;
    }
  }
}

// ---- composer -------------------------------------------------------------------------

function socFeedComposerShown() {
  const card = $("soc-composer-card");
  return !!card && !card.hidden;
}

function populateComposerClipsDropdown() {
  const sel = $("soc-comp-clip-sel");
  if (!sel) return;
  const previous = sel.value;
  const clips = Array.isArray(state.clips) ? state.clips.filter(isObject) : [];
  const first = makeEl("option", "", "Highlight Post (No local video attached)");
  first.value = "";
  const over = clips.filter(socFeedOverLimit);
  const options = [first].concat(clips.map((c) => {
    const size = ((Number(c.size_bytes) || 0) / 1048576).toFixed(1) + " MB";
    const big = over.includes(c);
    const o = makeEl("option", "", textOrEmpty(c.file_name) + " (" + size + (big ? ", over 50 MB: trim in Editor" : "") + ")");
    o.value = textOrEmpty(c.file_path);
    o.disabled = big;
    return o;
  }));
  sel.replaceChildren(...options);
  socFeedLimitHint(over, null);
  if (!previous) return;
  const kept = options.find((o) => o.value === previous);
  if (kept) kept.selected = true;
  else sel.selectedIndex = -1;
}

function socFeedOverLimit(clip) {
  return (Number(clip.size_bytes) || 0) > SOC_FEED_MAX_CLIP_BYTES;
}

// The line under the clip list about clips too large to post, and its button, which opens
// `chosen` (else the newest such clip) in the editor to trim it.
function socFeedLimitHint(over, chosen) {
  const box = $("soc-comp-limit");
  if (!box) return;
  const clip = chosen || over[0] || null;
  state.socialFeed.trimClip = clip;
  box.hidden = !clip;
  if (!clip) return;
  setText("soc-comp-limit-text", chosen
    ? "\u201C" + textOrEmpty(chosen.file_name) + "\u201D is " + ((Number(chosen.size_bytes) || 0) / 1048576).toFixed(1) +
      " MB, over the 50 MB post limit: trim it in the Editor first."
    : (over.length === 1 ? "1 clip is" : over.length + " clips are") +
      " over the 50 MB post limit: trim in the Editor to post them.");
}

function socFeedTrimInEditor() {
  const clip = state.socialFeed.trimClip;
  if (!clip) return;
  $("soc-composer-card").hidden = true;
  openClipInEditorWorkspace(clip);
}

function openSocialComposer(preselectClip = null) {
  if (!requireSocialAuth()) return;
  switchSocialSubView("feed");
  populateComposerClipsDropdown();
  $("soc-composer-card").hidden = false;
  const title = $("soc-comp-title");
  if (isObject(preselectClip)) {
    const path = textOrEmpty(preselectClip.file_path);
    const sel = $("soc-comp-clip-sel");
    const option = Array.from(sel.options).find((o) => o.value === path);
    if (option && !option.disabled) option.selected = true;
    else if (option) socFeedLimitHint([], preselectClip);
    if (!title.value) title.value = fitToField(title, textOrEmpty(preselectClip.file_name).replace(/\.mp4$/i, "").replace(/_/g, " "));
  }
  title.focus();
}

function socFeedToggleComposer() {
  if (socFeedComposerShown()) $("soc-composer-card").hidden = true;
  else openSocialComposer();
}

function socFeedStatus(text) {
  setText("soc-comp-status", text);
}

// Extension and content type of a clip file by its name (MP4 when it is neither).
function socFeedClipKind(name) {
  const m = /\.([A-Za-z0-9]+)$/.exec(textOrEmpty(name));
  const ext = m ? m[1].toLowerCase() : "";
  return SOC_FEED_CLIP_TYPES[ext] ? { ext, type: SOC_FEED_CLIP_TYPES[ext] } : { ext: "mp4", type: "video/mp4" };
}

// The post's duration and label: the attached clip's own facts where the library has
// them, else the active quality profile's label and the standard 30 seconds. The back end
// reads facts from MP4 files only (a WebM lists 0, and the size and rate it lists are
// placeholders even once the grid has filled in its duration from the video element).
function socFeedPostFacts(clip) {
  const probed = isObject(clip) && socFeedClipKind(clip.file_name).ext === "mp4";
  const secs = probed ? Number(clip.duration_secs) : 0;
  if (secs > 0 && Number(clip.height) > 0 && Number(clip.fps) > 0) {
    return { duration: Math.max(1, Math.round(secs)), label: Number(clip.height) + "p • " + Number(clip.fps) + " FPS" };
  }
  const profile = typeof getActiveQualityProfile === "function" ? socFeedObj(getActiveQualityProfile()) : {};
  const res = RES_META[profile.resolution] ? RES_META[profile.resolution].label : "Native";
  const fps = FPS_META[profile.framerate] ? FPS_META[profile.framerate].label : "60 FPS";
  return { duration: SOC_FEED_DEFAULT_SECS, label: [res, fps, "NVENC"].join(" • ") };
}

function socFeedBytes(answer) {
  if (answer instanceof ArrayBuffer || ArrayBuffer.isView(answer)) return answer;
  if (Array.isArray(answer)) return Uint8Array.from(answer);
  throw new Error("Clip bytes could not be read");
}

async function socFeedUploadClip(me, path, clip) {
  socFeedStatus("Uploading MP4 to Supabase Storage…");
  // As a request: the answer's bytes arrive as a response body, read off the page's thread.
  const bytes = socFeedBytes(await invoke("read_clip_file_bytes", { filePath: path }, { request: true }));
  const kind = socFeedClipKind(isObject(clip) ? clip.file_name : path);
  const objectPath = me + "/" + Date.now() + "_clip." + kind.ext;
  state.socialFeed.publishing = objectPath;
  socFeedSetPending(objectPath, true);
  // Sent as a Blob: the browser streams it to the socket, where an ArrayBuffer body is
  // first copied whole into the request (seconds for a 40 MB clip in Chromium).
  const body = new Blob([bytes], { type: kind.type });
  try {
    await sbFetch(socFeedObjectUrl(objectPath), { method: "POST", body, headers: { "Content-Type": kind.type, "x-upsert": "true" } });
  } catch (err) {
    throw new Error("Clip upload failed: " + errorText(err));
  }
  return objectPath;
}

async function socFeedPublish() {
  if (!requireSocialAuth()) return;
  const titleField = $("soc-comp-title");
  const title = titleField.value.trim();
  const caption = $("soc-comp-caption").value.trim();
  const gameSel = $("soc-comp-game-sel");
  const game = gameSel.value || "VALORANT";
  const path = $("soc-comp-clip-sel").value;
  if (!title) {
    showToast("Enter a title for your clip post", true);
    titleField.focus();
    return;
  }
  const button = $("btn-soc-publish-now");
  button.disabled = true;
  const me = socFeedMyId();
  let uploaded = null;
  try {
    const clip = path ? (state.clips || []).find((c) => isObject(c) && c.file_path === path) || null : null;
    let videoUrl = "";
    if (path && invoke) {
      uploaded = await socFeedUploadClip(me, path, clip);
      videoUrl = SUPABASE_URL + SOC_FEED_PUBLIC_PATH + uploaded;
    }
    socFeedStatus("Publishing to Orvex Social feed…");
    const facts = socFeedPostFacts(videoUrl ? clip : null);
    await sbFetch("/rest/v1/social_posts", {
      method: "POST",
      body: { author_id: me, title, caption, game_tag: game, video_url: videoUrl, duration_secs: facts.duration, resolution_label: facts.label },
    });
    if (uploaded) socFeedSetPending(uploaded, false);
    uploaded = null;
    titleField.value = "";
    $("soc-comp-caption").value = "";
    $("soc-comp-clip-sel").value = "";
    $("soc-composer-card").hidden = true;
    socFeedStatus("");
    await refreshOrvexSocial();
    showToast("Published clip to Orvex Social!");
  } catch (err) {
    // A clip uploaded for a post that was not made goes again; out of reach now, it stays
    // pending for the next reload.
    if (uploaded) await socFeedDeleteObject(uploaded).then(() => socFeedSetPending(uploaded, false), () => {});
    socFeedStatus("");
    showToast(errorText(err), true);
  } finally {
    state.socialFeed.publishing = null;
    button.disabled = false;
  }
}

// ---- wiring ---------------------------------------------------------------------------

function socFeedSessionAction() {
  const button = $("btn-soc-sess-action");
  const clips = Array.isArray(state.clips) ? state.clips : [];
  if (button && button.dataset.mode === "share" && clips.length > 0) openSocialComposer(clips[0]);
  else switchTab("recorder");
}

function socFeedQuestAction() {
  if (socFeedMyId() === null) {
    switchSocialSubView("account");
    setDesktopAuthMode("login");
  } else {
    openSocialComposer();
  }
}

function wireSocialFeed() {
  const tab = $("tab-social");
  if (!tab) return;
  tab.addEventListener("click", socFeedClick);
  tab.addEventListener("keydown", (event) => {
    const input = event.target instanceof Element ? event.target.closest("[data-soc-comment-in]") : null;
    if (!input || event.key !== "Enter") return;
    event.preventDefault();
    socFeedSubmitInlineComment(input.dataset.socCommentIn);
  });
  const on = (id, fn) => {
    const node = $(id);
    if (node) node.addEventListener("click", fn);
  };
  on("btn-soc-toggle-composer", socFeedToggleComposer);
  on("btn-story-post", () => openSocialComposer());
  on("btn-soc-close-composer", () => { $("soc-composer-card").hidden = true; });
  on("btn-soc-comp-trim", socFeedTrimInEditor);
  on("btn-soc-publish-now", socFeedPublish);
  on("btn-rw-find-friends", () => switchSocialSubView("creators"));
  on("btn-rw-quest-cta", socFeedQuestAction);
  on("btn-soc-sess-action", socFeedSessionAction);
  tab.querySelectorAll("[data-soc-game]").forEach((el) =>
    el.addEventListener("click", () => socFeedSelectGameChannel(el.dataset.socGame)));
}
