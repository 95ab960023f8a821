// The social tab's account: the hosted project's client (requests, image uploads, the
// session kept in local storage with its restore and its renewal), the signed-in user's
// profile row, the e-mail, Google and Discord sign-ins, onboarding, sign-out, the guard
// of actions that need an account, the account indicators (top-bar pill, rail dot,
// guest banner, the account pane's three cards) and the tab's view bar.
// Needs the bridge (invoke), the host's window.__ORVEX_HOSTED__
// ({url, key}), showToast/errorText, switchTab, $/setText and isObject; the feed's and
// the profile editor's redraws. Keeps its state in
// state.social (`socialState`). Plain page-global functions; the page's single thread.
// Prefix: sb.
// Provides: sbFetch, loadMyProfile, uploadDesktopProfileMedia, syncAccountUI, setDesktopAuthMode,
// requireSocialAuth, switchSocialSubView, providerLabel, renderAvatarEl, escHtml, relTime,
// wireSocialAccount, SUPABASE_URL, SUPABASE_KEY, socialState.

const SB_SESSION_STORAGE_KEY = "wluwu_xm_rhuzxrr_n9";
const SB_HOSTED = isObject(window.__ORVEX_HOSTED__) ? window.__ORVEX_HOSTED__ : {};
const SUPABASE_URL = typeof SB_HOSTED.url === "string" ? SB_HOSTED.url : "";
const SUPABASE_KEY = typeof SB_HOSTED.key === "string" ? SB_HOSTED.key : "";
const SB_OAUTH_CALLBACK = "http://127.0.0.1:28492/callback";
const SB_IMAGE_LIMIT = 8388608;
const SB_LOGOUT_WAIT_MS = 5000;
const SB_PROFILE_NAME_TRIES = 5;
const SB_SOCIAL_VIEWS = ["feed", "following", "creators", "account"];

const SB_TEXTS = {
  unreachable: "Orvex Social could not be reached. Check your connection and try again.",
  expired: "Your Orvex Social session has expired. Sign in again.",
  googleOff: "Google OAuth needs a Google Client ID enabled in Supabase Auth Providers. Use Discord or Email/Password below in the meantime.",
  googleCancelled: "Google sign-in was cancelled.",
  discordOff: "Discord sign-in needs the Discord provider enabled in Supabase Auth Providers. Use Google or Email/Password below in the meantime.",
  discordIncomplete: "Discord authorization was not completed.",
  onboardingNotSaved: "Your profile was not saved. Sign in again and retry.",
};

// The sign-in card's two modes: element id to its text per mode.
const SB_AUTH_MODE_TEXTS = {
  "soc-auth-title": ["Welcome back", "Create your Orvex account"],
  "soc-auth-sub": ["Sign in to post clips, follow friends, and track your streak.",
    "Join Orvex Social to upload clips, track streaks, and follow friends."],
  "btn-soc-email-submit": ["Sign In", "Create Account"],
  "soc-auth-switch-prompt": ["Don't have an account?", "Already have an account?"],
  "btn-soc-auth-switch": ["Register now", "Sign in"],
};

state.social = {
  session: null,
  profile: null,
  subView: "feed",
  gameFilter: "all",
  authMode: "login",
  posts: [],
  creators: [],
  follows: [],
  openCommentPosts: new Set(),
  deskDraftAvatarUrl: "", // an avatar uploaded and not yet saved (onboarding, profile editor)
  renewing: null, // the refresh under way, shared by every call that met an expired token
};
const socialState = state.social;

// ---- text helpers -------------------------------------------------------------------

// A handle as the page writes it: lower-case letters, digits and "_".
function sbCleanHandle(text) {
  return String(text === undefined || text === null ? "" : text).toLowerCase().replace(/[^a-z0-9_]/g, "");
}

function escHtml(str) {
  if (str === null || str === undefined) return "";
  return String(str).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

function relTime(iso) {
  if (!iso) return "just now";
  const secs = Math.max(1, Math.floor((Date.now() - new Date(iso).getTime()) / 1000) || 1);
  if (secs < 60) return secs + "s ago";
  if (secs < 3600) return Math.floor(secs / 60) + "m ago";
  if (secs < 86400) return Math.floor(secs / 3600) + "h ago";
  return Math.floor(secs / 86400) + "d ago";
}

function providerLabel(prov) {
  if (prov === "discord") return "Discord";
  if (prov === "google") return "Google";
  return "Orvex Account";
}

// The profile's picture in `el`, else the first letter of its name (upper-cased), else "O".
function renderAvatarEl(el, profile) {
  if (!el) return;
  const p = isObject(profile) ? profile : {};
  const url = safeWebUrl(p.avatar_url);
  if (url) {
    const shown = el.firstElementChild;
    if (shown && shown.tagName === "IMG" && shown.getAttribute("src") === url) return;
    const img = document.createElement("img");
    img.alt = "";
    img.src = url;
    el.replaceChildren(img);
    return;
  }
  const name = textOrEmpty(p.display_name) || textOrEmpty(p.username) || "O";
  el.replaceChildren(document.createTextNode(Array.from(name)[0].toUpperCase()));
}

// ---- requests -----------------------------------------------------------------------

function sbError(message, status) {
  const err = new Error(message);
  err.status = status;
  return err;
}

// The project's own error text of an answer, else its status.
function sbErrorText(answer, status) {
  if (isObject(answer)) {
    for (const key of ["msg", "error_description", "message", "error"]) {
      const v = answer[key];
      if ((typeof v === "string" && v) || typeof v === "number") return String(v);
    }
  }
  return "Supabase HTTP " + status;
}

// The project refused what it was given (as opposed to being out of reach or failing).
function sbRefused(err) {
  return !!err && (err.status === 400 || err.status === 401);
}

function sbIsDuplicate(err) {
  const text = errorText(err);
  return text.toLowerCase().includes("duplicate") || text.includes("23505");
}

function sbIsRawBody(body) {
  return body instanceof Uint8Array || body instanceof ArrayBuffer || body instanceof Blob || typeof body === "string";
}

// One request as given, with exactly the bearer token named (or none).
async function sbSend(path, { method = "GET", body = null, bearer = null, headers = {}, waitMs = 0 } = {}) {
  // No address: the run has no project to reach (the local one did not start).
  if (!SUPABASE_URL) throw sbError(SB_TEXTS.unreachable, 0);
  const sent = Object.assign({ apikey: SUPABASE_KEY }, headers);
  if (bearer) sent.Authorization = "Bearer " + bearer;
  let payload;
  if (body !== null && body !== undefined) {
    if (sbIsRawBody(body)) {
      payload = body;
    } else {
      payload = JSON.stringify(body);
      sent["Content-Type"] = "application/json";
    }
  }
  const init = { method, headers: sent, body: payload };
  if (waitMs > 0) init.signal = AbortSignal.timeout(waitMs);
  let response;
  try {
    response = await fetch(SUPABASE_URL + path, init);
  } catch (e) {
    throw sbError(SB_TEXTS.unreachable, 0);
  }
  const text = await response.text().catch(() => "");
  let answer = null;
  if (text) {
    try {
      answer = JSON.parse(text);
    } catch (e) {
      answer = text;
    }
  }
  if (!response.ok) throw sbError(sbErrorText(answer, response.status), response.status);
  return answer;
}

// A new session for a refresh token; a refusal when the project gives none.
async function sbRefreshGrant(refreshToken) {
  const answer = await sbSend("/auth/v1/token?grant_type=refresh_token", { method: "POST", body: { refresh_token: refreshToken } });
  if (!isObject(answer) || !answer.access_token) throw sbError("Invalid Refresh Token", 401);
  return answer;
}

// Renews `stale`, the session whose access token was refused. Calls that meet the same
// expiry together share one refresh (a refresh token is good once). Answers the session
// to retry with, or null when there is none (signed out meanwhile, or the project could
// not be reached); a refused refresh clears the session and throws the expiry text.
function sbRenewSession(stale) {
  const current = socialState.session;
  if (!current) return Promise.resolve(null);
  if (current.access_token !== stale.access_token) return Promise.resolve(current);
  if (!current.refresh_token) return Promise.resolve(sbSessionExpired());
  if (!socialState.renewing) {
    const renewing = sbRefreshGrant(current.refresh_token).then((fresh) => {
      if (socialState.session !== current) return null; // signed out, or in as someone else, meanwhile
      sbSaveSession(Object.assign({}, fresh, { user: isObject(fresh.user) ? fresh.user : current.user }));
      return socialState.session;
    }, (err) => {
      if (sbRefused(err) && socialState.session === current) return sbSessionExpired();
      return null;
    });
    socialState.renewing = renewing;
    const settled = () => {
      if (socialState.renewing === renewing) socialState.renewing = null;
    };
    renewing.then(settled, settled);
  }
  return socialState.renewing;
}

// The session's tokens are no longer taken: signed out, and the sign-in card says why.
function sbSessionExpired() {
  sbSaveSession(null);
  setDesktopAuthMode("login");
  sbShowAuthFeedback(SB_TEXTS.expired);
  syncAccountUI();
  throw sbError(SB_TEXTS.expired, 401);
}

async function sbFetch(path, { method = "GET", body = null, token = null, headers = {} } = {}) {
  const session = socialState.session;
  const bearer = token || (session && session.access_token) || null;
  try {
    return await sbSend(path, { method, body, bearer, headers });
  } catch (err) {
    // An expired session token: renewed once, and the call made again with the new one.
    if (err.status !== 401 || !session || bearer !== session.access_token) throw err;
    const renewed = await sbRenewSession(session);
    if (!renewed) throw err;
    return sbSend(path, { method, body, bearer: renewed.access_token, headers });
  }
}

// ---- session ------------------------------------------------------------------------

// What the last account left unsaved: its picture and the onboarding card's fields.
function sbForgetDrafts() {
  socialState.deskDraftAvatarUrl = "";
  socProfForgetDrafts(); // the profile editor's typed fields and pictures
  for (const id of ["soc-onb-dname", "soc-onb-uname"]) {
    const field = $(id);
    if (field) field.value = "";
  }
}

function sbSaveSession(sess) {
  if (!isObject(sess) || !sess.access_token) {
    socialState.session = null;
    socialState.profile = null;
    sbForgetDrafts();
    try {
      localStorage.removeItem(SB_SESSION_STORAGE_KEY);
    } catch (e) {
      // Storage refused: nothing more to clear.
    }
    return;
  }
  const before = socialState.session;
  const user = isObject(sess.user) ? sess.user : null;
  socialState.session = {
    access_token: String(sess.access_token),
    refresh_token: typeof sess.refresh_token === "string" ? sess.refresh_token : "",
    user,
  };
  const beforeId = before && before.user ? before.user.id : null;
  if (!user || user.id !== beforeId) {
    // Another account: the last one's profile and picture are not this one's.
    socialState.profile = null;
    sbForgetDrafts();
  }
  try {
    localStorage.setItem(SB_SESSION_STORAGE_KEY, JSON.stringify(socialState.session));
  } catch (e) {
    // Storage refused: the session lives for this run only.
  }
}

// The stored session at start-up: checked, else renewed. Only a refusal by the project
// clears it; one that could not be checked (the project out of reach or failing) stays
// stored but unused, so the page acts signed out, and is tried again at the next start.
async function sbRestoreSession() {
  let stored;
  try {
    const text = localStorage.getItem(SB_SESSION_STORAGE_KEY);
    if (!text) return;
    stored = JSON.parse(text);
  } catch (e) {
    sbSaveSession(null);
    return;
  }
  if (!isObject(stored) || typeof stored.access_token !== "string" || !stored.access_token) return;
  const refreshToken = typeof stored.refresh_token === "string" ? stored.refresh_token : "";
  let user = null;
  try {
    user = await sbSend("/auth/v1/user", { bearer: stored.access_token });
  } catch (err) {
    if (!sbRefused(err)) return;
  }
  if (isObject(user) && user.id) {
    socialState.session = { access_token: stored.access_token, refresh_token: refreshToken, user };
    await loadMyProfile();
    return;
  }
  if (!refreshToken) {
    sbSaveSession(null);
    return;
  }
  try {
    sbSaveSession(await sbRefreshGrant(refreshToken));
  } catch (err) {
    if (sbRefused(err)) sbSaveSession(null);
    return;
  }
  await loadMyProfile();
}

// ---- profile ------------------------------------------------------------------------

function sbSignedIn() {
  const s = socialState.session;
  return !!(s && isObject(s.user) && s.user.id && isObject(socialState.profile));
}

function sbNeedsOnboarding() {
  return sbSignedIn() && socialState.profile.onboarding_completed === false;
}

// The user name a new profile starts with, from the account's metadata or e-mail.
function sbDerivedUsername(user) {
  const meta = isObject(user.user_metadata) ? user.user_metadata : {};
  const email = textOrEmpty(user.email) || "player";
  const name = sbCleanHandle(textOrEmpty(meta.username) || email.split("@")[0] || "player").slice(0, 20);
  return name || "orvex_" + String(user.id).slice(0, 6);
}

function sbProfileRowsPath(id) {
  return "/rest/v1/profiles?id=eq." + encodeURIComponent(id);
}

// Creates the user's profile row. A user name another row holds is tried again with a
// short number after it; the row itself already being there (made meanwhile) is read.
async function sbCreateProfile(user) {
  const meta = isObject(user.user_metadata) ? user.user_metadata : {};
  const base = sbDerivedUsername(user);
  for (let attempt = 0; ; attempt++) {
    const username = attempt === 0 ? base : base.slice(0, 16) + String(1000 + Math.floor(Math.random() * 9000));
    const row = {
      id: user.id,
      username,
      display_name: textOrEmpty(meta.display_name) || username,
      avatar_url: textOrEmpty(meta.avatar_url),
      auth_provider: textOrEmpty(meta.auth_provider) || "email",
      discord_handle: textOrEmpty(meta.discord_handle),
    };
    try {
      const answer = await sbFetch("/rest/v1/profiles", { method: "POST", headers: { Prefer: "return=representation" }, body: row });
      const created = Array.isArray(answer) ? answer[0] : answer;
      return isObject(created) ? created : null;
    } catch (err) {
      if (!sbIsDuplicate(err) || attempt + 1 >= SB_PROFILE_NAME_TRIES) throw err;
      const rows = await sbFetch(sbProfileRowsPath(user.id) + "&select=*");
      if (Array.isArray(rows) && rows.length > 0) return rows[0];
    }
  }
}

async function loadMyProfile() {
  const session = socialState.session;
  const user = session && isObject(session.user) ? session.user : null;
  if (!user || !user.id) {
    socialState.profile = null;
    syncAccountUI();
    return;
  }
  try {
    const rows = await sbFetch(sbProfileRowsPath(user.id) + "&select=*");
    const profile = Array.isArray(rows) && rows.length > 0 ? rows[0] : await sbCreateProfile(user);
    if (socialState.session && socialState.session.user === user && isObject(profile)) socialState.profile = profile;
  } catch (e) {
    // The profile keeps its last value; the next load tries again.
  }
  syncAccountUI();
}

// The social data again (the feed's reload, which redraws the account pane), or the
// account pane alone while there is no feed.
async function sbReloadSocial() {
  const reload = refreshOrvexSocial();
  if (reload === undefined) syncAccountUI();
  else await reload;
}

async function uploadDesktopProfileMedia(file, kind) {
  const session = socialState.session;
  const profile = socialState.profile;
  if (!file || !session || !session.access_token || !isObject(profile) || !profile.id) return null;
  if (file.size > SB_IMAGE_LIMIT) throw new Error("Image must be under 8 MB.");
  const name = String(file.name || "");
  const dot = name.lastIndexOf(".");
  const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase().replace(/[^a-z0-9]/g, "") || "png";
  const objectPath = profile.id + "/" + kind + "_" + Date.now() + "." + ext;
  const send = async (token) => {
    try {
      return await fetch(SUPABASE_URL + "/storage/v1/object/orvex-media/" + objectPath, {
        method: "POST",
        headers: { apikey: SUPABASE_KEY, Authorization: "Bearer " + token, "Content-Type": file.type || "image/png", "x-upsert": "true" },
        body: file,
      });
    } catch (e) {
      throw sbError(SB_TEXTS.unreachable, 0);
    }
  };
  let response = await send(session.access_token);
  if (response.status === 401) {
    const renewed = await sbRenewSession(session);
    if (renewed) response = await send(renewed.access_token);
  }
  if (!response.ok) throw new Error("Upload failed (" + response.status + ")");
  return SUPABASE_URL + "/storage/v1/object/public/orvex-media/" + objectPath;
}

// ---- drawing ------------------------------------------------------------------------

function sbFeedback(id, msg, ok) {
  const box = $(id);
  if (!box) return;
  box.textContent = msg || "";
  box.hidden = !msg;
  box.classList.toggle("ok", !!ok);
  box.classList.toggle("err", !ok);
}

function sbShowAuthFeedback(msg, ok = false) {
  sbFeedback("soc-auth-feedback", msg, ok);
}

function sbOnboardingFeedback(msg, ok = false) {
  sbFeedback("soc-onb-feedback", msg, ok);
}

// Fills a field from the profile unless the user is in it or has typed something.
function sbFillField(id, value) {
  const field = $(id);
  if (field && !field.value && document.activeElement !== field) field.value = textOrEmpty(value);
}

function sbDrawTopPill(profile) {
  const signedIn = !!profile;
  const pill = $("top-account-btn");
  if (pill) pill.classList.toggle("signed-in", signedIn);
  setText("top-acct-label", signedIn ? "@" + textOrEmpty(profile.username) : "Sign In");
  const avatar = $("top-acct-avatar");
  if (!avatar) return;
  const url = signedIn ? safeWebUrl(profile.avatar_url) : "";
  avatar.hidden = !url;
  if (!url) avatar.removeAttribute("src");
  else if (avatar.getAttribute("src") !== url) avatar.setAttribute("src", url);
}

// The account banner of the signed-in card.
function sbDrawAccountBanner(profile) {
  renderAvatarEl($("soc-prof-avatar-box"), profile);
  setText("soc-prof-display", textOrEmpty(profile.display_name) || "Player");
  setText("soc-prof-handle-txt", "@" + (textOrEmpty(profile.username) || "player"));
  setText("soc-prof-provider-badge", providerLabel(profile.auth_provider));
}

function syncAccountUI() {
  const signedIn = sbSignedIn();
  const onboarding = sbNeedsOnboarding();
  const profile = signedIn ? socialState.profile : null;
  sbDrawTopPill(profile);
  setShown("rail-social-dot", signedIn);
  setText("soc-nav-acct-pill", signedIn ? "@" + textOrEmpty(profile.username) : "Sign In");
  setShown("soc-guest-banner", !signedIn);
  renderAvatarEl($("story-my-av"), profile);
  setShown("soc-auth-guest-view", !signedIn);
  setShown("soc-onboard-view", onboarding);
  setShown("soc-auth-user-view", signedIn && !onboarding);
  if (onboarding) {
    // A picture uploaded here stays until it is saved or the user signs out.
    if (!socialState.deskDraftAvatarUrl) socialState.deskDraftAvatarUrl = textOrEmpty(profile.avatar_url);
    renderAvatarEl($("soc-onb-av"), Object.assign({}, profile, { avatar_url: socialState.deskDraftAvatarUrl }));
    sbFillField("soc-onb-dname", profile.display_name);
    sbFillField("soc-onb-uname", profile.username);
  } else if (signedIn) {
    sbDrawAccountBanner(profile);
    fillDesktopProfileEditor();
  }
  renderRightRailWidgets();
}

function setDesktopAuthMode(mode) {
  socialState.authMode = mode === "signup" ? "signup" : "login";
  const index = socialState.authMode === "signup" ? 1 : 0;
  setShown("soc-signup-fields", index === 1);
  for (const [id, texts] of Object.entries(SB_AUTH_MODE_TEXTS)) setText(id, texts[index]);
  const password = $("soc-in-password");
  if (password) password.autocomplete = index === 1 ? "new-password" : "current-password";
  sbShowAuthFeedback("");
}

function switchSocialSubView(view) {
  socialState.subView = SB_SOCIAL_VIEWS.includes(view) ? view : "feed";
  const shown = socialState.subView;
  document.querySelectorAll("[data-soc-view]").forEach((b) => b.classList.toggle("active", b.dataset.socView === shown));
  setShown("soc-pane-feed", shown === "feed" || shown === "following");
  setShown("soc-pane-creators", shown === "creators");
  setShown("soc-pane-account", shown === "account");
  renderSocialFeed();
  renderSocialCreators();
  syncAccountUI();
}

// The account view's sign-in card, from the top-bar pill or the guest banner.
function sbShowSignIn() {
  switchSocialSubView("account");
  setDesktopAuthMode("login");
}

function requireSocialAuth() {
  if (sbSignedIn()) return true;
  switchTab("social");
  sbShowSignIn();
  showToast("Sign in to interact on Orvex Social");
  return false;
}

// ---- sign-in roads ------------------------------------------------------------------

function sbPasswordGrant(email, password) {
  return sbSend("/auth/v1/token?grant_type=password", { method: "POST", body: { email, password } });
}

function sbProfileHandle(fallback) {
  return textOrEmpty(socialState.profile && socialState.profile.username) || fallback;
}

async function sbSubmitEmailForm(event) {
  event.preventDefault();
  const signup = socialState.authMode === "signup";
  const email = $("soc-in-email").value.trim().toLowerCase();
  const password = $("soc-in-password").value;
  if (!email || password.length < 6) {
    sbShowAuthFeedback("Enter a valid email and a password of at least 6 characters.");
    return;
  }
  const button = $("btn-soc-email-submit");
  button.disabled = true;
  sbShowAuthFeedback(signup ? "Creating your Orvex account…" : "Signing in…", true);
  try {
    if (signup) {
      const displayName = $("soc-in-dname").value.trim();
      const username = sbCleanHandle($("soc-in-uname").value.trim()) || sbCleanHandle(email.split("@")[0]) || "player";
      const data = { username, display_name: displayName || username, auth_provider: "email" };
      const answer = await sbSend("/auth/v1/signup", { method: "POST", body: { email, password, data } });
      sbSaveSession(isObject(answer) && answer.access_token ? answer : await sbPasswordGrant(email, password));
      await loadMyProfile();
      await sbReloadSocial();
      // A new account goes on to its onboarding step, which waits for it.
      switchSocialSubView(sbNeedsOnboarding() ? "account" : "feed");
      showToast("Welcome to Orvex Social, @" + sbProfileHandle(username) + "!");
    } else {
      sbSaveSession(await sbPasswordGrant(email, password));
      await loadMyProfile();
      await sbReloadSocial();
      switchSocialSubView("feed");
      showToast("Signed in as @" + sbProfileHandle(email));
    }
    sbShowAuthFeedback("");
  } catch (err) {
    sbShowAuthFeedback(errorText(err));
  } finally {
    button.disabled = false;
  }
}

// A provider's browser sign-in through the loopback: the redirect's parameters, or null
// when the project has the provider off (or cannot be asked) or there is no back end.
async function sbProviderRedirect(provider) {
  let settings = null;
  try {
    settings = await sbSend("/auth/v1/settings");
  } catch (e) {
    settings = null;
  }
  const on = isObject(settings) && isObject(settings.external) && settings.external[provider] === true;
  if (!on || !invoke) return null;
  const authUrl = SUPABASE_URL + "/auth/v1/authorize?provider=" + provider + "&redirect_to=" + encodeURIComponent(SB_OAUTH_CALLBACK);
  const answer = await invoke("start_supabase_oauth_loopback", { authUrl });
  return new URLSearchParams(String(answer || "").replace(/^[#?]/, ""));
}

// Signs in with the tokens of a provider's redirect; false when it brought none (a
// cancel or a denial).
async function sbSignInWithRedirect(params) {
  const accessToken = params.get("access_token") || "";
  if (!accessToken) return false;
  const user = await sbSend("/auth/v1/user", { bearer: accessToken });
  sbSaveSession({ access_token: accessToken, refresh_token: params.get("refresh_token") || "", user });
  await loadMyProfile();
  await sbReloadSocial();
  sbShowAuthFeedback("");
  return true;
}

async function sbSignInWithGoogle() {
  switchSocialSubView("account");
  sbShowAuthFeedback("Checking Google OAuth provider…", true);
  try {
    const params = await sbProviderRedirect("google");
    if (!params) {
      sbShowAuthFeedback(SB_TEXTS.googleOff);
      return;
    }
    if (!(await sbSignInWithRedirect(params))) throw new Error(SB_TEXTS.googleCancelled);
    if (socialState.profile && socialState.profile.onboarding_completed === false) {
      switchSocialSubView("account");
      showToast("Welcome! Choose your Display Name & @username.");
    } else {
      switchSocialSubView("feed");
      showToast("Signed in with Google as @" + sbProfileHandle("player") + "!");
    }
  } catch (err) {
    sbShowAuthFeedback(errorText(err));
  }
}

async function sbSignInWithDiscord() {
  switchSocialSubView("account");
  sbShowAuthFeedback("Opening Discord authorization in your browser…", true);
  try {
    const params = await sbProviderRedirect("discord");
    if (!params) {
      sbShowAuthFeedback(SB_TEXTS.discordOff);
      return;
    }
    if (!(await sbSignInWithRedirect(params))) throw new Error(SB_TEXTS.discordIncomplete);
    switchSocialSubView("feed");
    showToast("Signed in with Discord as @" + sbProfileHandle("player") + "!");
  } catch (err) {
    sbShowAuthFeedback(errorText(err));
  }
}

// ---- onboarding and sign-out --------------------------------------------------------

async function sbSubmitOnboarding(event) {
  event.preventDefault();
  const profile = socialState.profile;
  if (!isObject(profile)) return;
  const displayName = $("soc-onb-dname").value.trim();
  const username = sbCleanHandle($("soc-onb-uname").value.trim());
  if (!displayName || username.length < 3) {
    sbOnboardingFeedback("Enter a Display Name and a Username of at least 3 characters.");
    return;
  }
  const button = $("btn-soc-onb-submit");
  button.disabled = true;
  sbOnboardingFeedback("Saving your Orvex profile…", true);
  try {
    const rows = await sbFetch(sbProfileRowsPath(profile.id), {
      method: "PATCH",
      headers: { Prefer: "return=representation" },
      body: {
        display_name: displayName,
        username,
        avatar_url: socialState.deskDraftAvatarUrl || textOrEmpty(profile.avatar_url),
        onboarding_completed: true,
        updated_at: new Date().toISOString(),
      },
    });
    // An answer without the row means nothing was saved (the row is gone or not this user's).
    if (!Array.isArray(rows) || !isObject(rows[0])) throw new Error(SB_TEXTS.onboardingNotSaved);
    socialState.profile = rows[0];
    socialState.deskDraftAvatarUrl = "";
    sbOnboardingFeedback("");
    await sbReloadSocial();
    showToast("Welcome, @" + username + "! Customize your banner & connections below.");
  } catch (err) {
    sbOnboardingFeedback(sbIsDuplicate(err) ? "The username @" + username + " is already taken — try another one." : errorText(err));
  } finally {
    button.disabled = false;
  }
}

async function sbOnboardingPicture() {
  const input = $("soc-onb-av-file");
  const file = input.files && input.files[0];
  if (!file) return;
  sbOnboardingFeedback("Uploading photo…", true);
  try {
    const url = await uploadDesktopProfileMedia(file, "avatar");
    if (url) {
      socialState.deskDraftAvatarUrl = url;
      renderAvatarEl($("soc-onb-av"), { avatar_url: url, display_name: $("soc-onb-dname").value.trim() });
      showToast("Profile picture uploaded!");
    }
    sbOnboardingFeedback("");
  } catch (err) {
    sbOnboardingFeedback(errorText(err));
  } finally {
    input.value = "";
  }
}

async function sbSignOut() {
  const session = socialState.session;
  if (session && session.access_token) {
    try {
      await sbSend("/auth/v1/logout", { method: "POST", bearer: session.access_token, waitMs: SB_LOGOUT_WAIT_MS });
    } catch (e) {
      // Signed out here whatever the project answers.
    }
  }
  sbSaveSession(null);
  syncAccountUI();
  renderSocialFeed();
  renderSocialCreators();
  showToast("Signed out of Orvex Social");
}

// ---- wiring and boot ----------------------------------------------------------------

function sbWire() {
  const on = (id, type, fn) => {
    const node = $(id);
    if (node) node.addEventListener(type, fn);
  };
  document.querySelectorAll("[data-soc-view]").forEach((b) =>
    b.addEventListener("click", () => switchSocialSubView(b.dataset.socView)));
  on("btn-soc-refresh", "click", () => {
    sbReloadSocial();
    showToast("Refreshed Orvex Social feed");
  });
  on("top-account-btn", "click", () => {
    switchTab("social");
    sbShowSignIn();
  });
  on("btn-banner-signin", "click", sbShowSignIn);
  on("btn-banner-google", "click", sbSignInWithGoogle);
  on("btn-auth-google", "click", sbSignInWithGoogle);
  on("btn-banner-discord", "click", sbSignInWithDiscord);
  on("btn-auth-discord", "click", sbSignInWithDiscord);
  on("btn-soc-auth-switch", "click", () => setDesktopAuthMode(socialState.authMode === "signup" ? "login" : "signup"));
  on("soc-auth-form", "submit", sbSubmitEmailForm);
  on("soc-onboard-form", "submit", sbSubmitOnboarding);
  on("btn-soc-onb-av", "click", () => $("soc-onb-av-file").click());
  on("soc-onb-av-file", "change", sbOnboardingPicture);
  on("btn-soc-logout", "click", sbSignOut);
}

async function wireSocialAccount() {
  sbWire();
  setDesktopAuthMode("login");
  renderRightRailWidgets();
  syncAccountUI();
  try {
    await sbRestoreSession();
    await sbReloadSocial();
  } catch (e) {
    console.warn("Orvex Social start-up:", errorText(e));
  }
  if (socialState.profile && socialState.profile.onboarding_completed === false) switchSocialSubView("account");
}
