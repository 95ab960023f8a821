// The social account's profile editor and the connection links shown on profiles and
// creator cards: the live profile card, the customizer's two panels (appearance with the
// picture and banner uploads and the swatches; connections), its save, the connection
// chips (renderDesktopConnChipsHtml, also drawn by the creators directory) and the one
// opener of outside links (openExternalLink: http and https only, in the default browser,
// else a new window without an opener).
// Needs social_auth.js (socialState, sbFetch, sbProfileRowsPath, sbReloadSocial,
// uploadDesktopProfileMedia, renderAvatarEl, providerLabel, sbCleanHandle, sbIsDuplicate,
// textOrEmpty; its sign-out calls socProfForgetDrafts), the bridge (invoke), showToast and
// errorText, $/setText/makeEl and isObject. Keeps its state in state.socialProfile; the
// pending picture is socialState.deskDraftAvatarUrl, shared with onboarding. Plain
// page-global functions; the page's single thread.
// Prefix: socProf.
// Provides: renderDesktopConnChipsHtml, applyDesktopBannerPreview, fillDesktopProfileEditor,
// openExternalLink, wireSocialProfile.

const SOC_PROF_DEFAULT_COLOR = "#8b5cf6";

// Link of a platform's handle: `v` is the handle without a leading "@", URL-encoded.
const SOC_PROF_CONN_PLATFORMS = [
  { key: "discord", label: "Discord", link: null },
  { key: "steam", label: "Steam", link: (handle, v) => (handle.startsWith("http") ? socProfWebAddress(handle) : "https://steamcommunity.com/id/" + v) },
  { key: "tiktok", label: "TikTok", link: (handle, v) => "https://www.tiktok.com/@" + v },
  { key: "youtube", label: "YouTube", link: (handle, v) => "https://www.youtube.com/@" + v },
  { key: "twitch", label: "Twitch", link: (handle, v) => "https://www.twitch.tv/" + v },
  { key: "x", label: "X", link: (handle, v) => "https://x.com/" + v },
  { key: "riot", label: "Riot", link: null },
];

// The editor's profile fields: element id, profile column, value when the column is empty.
const SOC_PROF_FIELDS = [
  { id: "soc-edit-dname", column: "display_name", empty: "" },
  { id: "soc-edit-uname", column: "username", empty: "" },
  { id: "soc-edit-game", column: "favorite_game", empty: "VALORANT" },
  { id: "soc-edit-status", column: "status_text", empty: "Clipping on Orvex" },
  { id: "soc-edit-bio", column: "bio", empty: "" },
];

state.socialProfile = {
  deskDraftBannerUrl: "",
  deskDraftBannerColor: SOC_PROF_DEFAULT_COLOR,
  // What the last fill wrote into each field: a field that still holds it is refilled,
  // one the user changed since keeps the typed text until it is saved.
  filled: {},
  // Pending values the user chose (an upload, a swatch, "Clear Banner") and has not saved.
  kept: { avatar: false, banner: false, color: false },
  profileId: null, // whose profile the editor was filled from
};
const socProfState = state.socialProfile;

// ---- checks of outside values -------------------------------------------------------

// A colour painted into a style: "#" and six hex digits, else the default.
function socProfColor(value) {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value) ? value : SOC_PROF_DEFAULT_COLOR;
}

// The address as the browser writes it when it is an http or https one, else "".
function socProfWebAddress(text) {
  try {
    const url = new URL(String(text === undefined || text === null ? "" : text).trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : "";
  } catch (e) {
    return "";
  }
}

// Opens an outside address in the default browser; when the program cannot (or there is
// no bridge), in a new window of the page that cannot reach back to it. Only http and
// https addresses are opened; answers whether one was.
async function openExternalLink(url) {
  const address = socProfWebAddress(url);
  if (!address) return false;
  if (invoke) {
    try {
      await invoke("open_external_url", { url: address });
      return true;
    } catch (e) {
      // Opened by the page below.
    }
  }
  window.open(address, "_blank", "noopener");
  return true;
}

// ---- connection chips ---------------------------------------------------------------

function socProfConnections(conns) {
  return isObject(conns) ? conns : {};
}

// The chips of a `connections` object as elements, in platform order, at most `limit`.
function socProfConnChips(conns, limit) {
  const given = socProfConnections(conns);
  const chips = [];
  for (const platform of SOC_PROF_CONN_PLATFORMS) {
    if (chips.length >= limit) break;
    const handle = textOrEmpty(given[platform.key]).trim();
    if (!handle) continue;
    const link = platform.link ? platform.link(handle, encodeURIComponent(handle.replace(/^@/, ""))) : "";
    const chip = document.createElement(link ? "button" : "span");
    chip.className = "soc-conn-chip " + (link ? "clickable " : "") + platform.key;
    chip.append(makeEl("span", "soc-conn-label", platform.label), makeEl("span", "soc-conn-handle", link ? handle + " ↗" : handle));
    if (link) {
      chip.type = "button";
      chip.dataset.socExtUrl = link;
      chip.title = link;
    }
    chips.push(chip);
  }
  return chips;
}

// The chips' markup (texts and attributes escaped by the serializer).
function renderDesktopConnChipsHtml(conns, limit = 7) {
  return socProfConnChips(conns, limit).map((chip) => chip.outerHTML).join("");
}

function socProfReadConnInputs() {
  const conns = {};
  for (const platform of SOC_PROF_CONN_PLATFORMS) {
    const field = $("soc-conn-" + platform.key);
    const handle = field ? field.value.trim() : "";
    if (handle) conns[platform.key] = handle;
  }
  return conns;
}

// ---- the live card ------------------------------------------------------------------

function applyDesktopBannerPreview(el, bannerUrl, colorHex) {
  if (!el) return;
  const image = socProfWebAddress(String(bannerUrl === undefined || bannerUrl === null ? "" : bannerUrl).replace(/"/g, ""));
  if (image) {
    el.style.backgroundImage = 'url("' + image + '")';
    el.style.backgroundColor = "#0b0818";
  } else {
    el.style.backgroundImage = "linear-gradient(135deg, " + socProfColor(colorHex) + " 0%, #312e81 58%, #0ea5e9 100%)";
    el.style.backgroundColor = "";
  }
}

function socProfFieldText(id) {
  const field = $(id);
  return field ? field.value.trim() : "";
}

function socProfRefreshLivePreview() {
  const profile = socialState.profile;
  if (!isObject(profile)) return;
  const name = socProfFieldText("soc-edit-dname") || textOrEmpty(profile.display_name).trim() || "Player";
  const username = socProfFieldText("soc-edit-uname") || textOrEmpty(profile.username).trim() || "player";
  const game = socProfFieldText("soc-edit-game") || textOrEmpty(profile.favorite_game).trim() || "VALORANT";
  const status = socProfFieldText("soc-edit-status") || textOrEmpty(profile.status_text).trim() || "Clipping on Orvex";
  const bio = socProfFieldText("soc-edit-bio");
  renderAvatarEl($("soc-prof-avatar-box"), { avatar_url: socialState.deskDraftAvatarUrl, display_name: name, username });
  applyDesktopBannerPreview($("soc-prof-banner"), socProfState.deskDraftBannerUrl, socProfState.deskDraftBannerColor);
  const clear = $("btn-soc-banner-clear");
  if (clear) clear.hidden = !socProfState.deskDraftBannerUrl;
  setText("soc-prof-display", name);
  setText("soc-prof-handle-txt", "@" + username + " • " + game);
  setText("soc-prof-bio-txt", bio || status);
  const chips = $("soc-prof-conns-preview");
  if (chips) chips.replaceChildren(...socProfConnChips(socProfReadConnInputs(), 7));
  document.querySelectorAll("#soc-banner-swatches [data-color]").forEach((swatch) =>
    swatch.classList.toggle("active", swatch.dataset.color === socProfState.deskDraftBannerColor));
}

// ---- filling from the saved profile -------------------------------------------------

// The editor as nothing was typed or chosen in it: the next fill writes every field and
// pending value from the saved profile. At sign-out and when the account changes.
function socProfForgetDrafts() {
  socProfState.filled = {};
  socProfState.kept = { avatar: false, banner: false, color: false };
}

function socProfFieldIds() {
  return SOC_PROF_FIELDS.map((f) => f.id).concat(SOC_PROF_CONN_PLATFORMS.map((p) => "soc-conn-" + p.key));
}

// Each field's text as it stands, by id.
function socProfFieldValues() {
  const values = {};
  for (const id of socProfFieldIds()) {
    const field = $(id);
    if (field) values[id] = field.value;
  }
  return values;
}

function socProfPendingValues() {
  return { avatar: socialState.deskDraftAvatarUrl, banner: socProfState.deskDraftBannerUrl, color: socProfState.deskDraftBannerColor };
}

// Writes `value` into the field unless the user is in it or changed it since the last fill.
function socProfRefill(id, value) {
  const field = $(id);
  if (!field || document.activeElement === field) return;
  const filled = socProfState.filled;
  if (Object.hasOwn(filled, id) && field.value !== filled[id]) return;
  field.value = value;
  filled[id] = field.value;
}

function fillDesktopProfileEditor() {
  const profile = socialState.profile;
  if (!isObject(profile)) return;
  if (profile.id !== socProfState.profileId) {
    socProfForgetDrafts();
    socProfState.profileId = profile.id;
  }
  const kept = socProfState.kept;
  if (!kept.avatar) socialState.deskDraftAvatarUrl = textOrEmpty(profile.avatar_url);
  if (!kept.banner) socProfState.deskDraftBannerUrl = textOrEmpty(profile.banner_url);
  if (!kept.color) socProfState.deskDraftBannerColor = socProfColor(profile.banner_color);
  setText("soc-prof-provider-badge", providerLabel(profile.auth_provider));
  for (const f of SOC_PROF_FIELDS) socProfRefill(f.id, textOrEmpty(profile[f.column]) || f.empty);
  const conns = socProfConnections(profile.connections);
  for (const platform of SOC_PROF_CONN_PLATFORMS) {
    let handle = textOrEmpty(conns[platform.key]);
    if (platform.key === "discord" && !Object.hasOwn(conns, "discord")) handle = textOrEmpty(profile.discord_handle);
    socProfRefill("soc-conn-" + platform.key, handle);
  }
  const me = profile.id;
  setText("soc-stat-posts", String(socialState.posts.filter((p) => isObject(p) && p.author_id === me).length));
  setText("soc-stat-followers", String(socialState.follows.filter((e) => isObject(e) && e.following_id === me).length));
  setText("soc-stat-following", String(socialState.follows.filter((e) => isObject(e) && e.follower_id === me).length));
  socProfRefreshLivePreview();
}

// ---- actions ------------------------------------------------------------------------

async function socProfSave() {
  const profile = socialState.profile;
  if (!isObject(profile) || !profile.id) return;
  const displayName = socProfFieldText("soc-edit-dname") || textOrEmpty(profile.display_name);
  const username = sbCleanHandle(socProfFieldText("soc-edit-uname")) || textOrEmpty(profile.username);
  if (username.length < 3) {
    showToast("Username must be at least 3 characters", true);
    return;
  }
  const connections = socProfReadConnInputs();
  // What is sent: afterwards the fields still holding it take the saved row's values, and
  // anything typed or uploaded while the save ran stays pending.
  const sentFields = socProfFieldValues();
  const sentPending = socProfPendingValues();
  const body = {
    display_name: displayName,
    username,
    favorite_game: socProfFieldText("soc-edit-game") || "VALORANT",
    status_text: socProfFieldText("soc-edit-status") || "Clipping on Orvex",
    bio: socProfFieldText("soc-edit-bio"),
    avatar_url: socialState.deskDraftAvatarUrl,
    banner_url: socProfState.deskDraftBannerUrl,
    banner_color: socProfColor(socProfState.deskDraftBannerColor),
    connections,
    discord_handle: connections.discord || "",
    onboarding_completed: true,
    updated_at: new Date().toISOString(),
  };
  try {
    const rows = await sbFetch(sbProfileRowsPath(profile.id), { method: "PATCH", headers: { Prefer: "return=representation" }, body });
    // No row written: the profile is gone, or the session may no longer change it.
    if (!Array.isArray(rows) || !isObject(rows[0])) throw new Error("Your profile was not saved: Orvex Social found no profile of yours to change. Sign in again and retry.");
    const current = socialState.profile;
    if (!isObject(current) || current.id !== profile.id) return; // signed out meanwhile
    socialState.profile = rows[0];
    socProfState.filled = sentFields;
    const now = socProfPendingValues();
    for (const kind of Object.keys(now)) socProfState.kept[kind] = socProfState.kept[kind] && now[kind] !== sentPending[kind];
    await sbReloadSocial();
    showToast("Saved Orvex profile & connections!");
  } catch (err) {
    showToast(sbIsDuplicate(err) ? "The username @" + username + " is already taken." : errorText(err), true);
  }
}

// Uploads the picture chosen in the avatar's or the banner's file input.
const SOC_PROF_UPLOADS = {
  avatar: { input: "soc-pfp-file", busy: "Uploading profile picture…", done: "Profile picture uploaded — click Save Profile to publish!" },
  banner: { input: "soc-banner-file", busy: "Uploading profile banner…", done: "Banner uploaded — click Save Profile to publish!" },
};

async function socProfUpload(kind) {
  const upload = SOC_PROF_UPLOADS[kind];
  const input = $(upload.input);
  const file = input.files && input.files[0];
  if (!file) return;
  const profile = socialState.profile;
  showToast(upload.busy);
  try {
    const url = await uploadDesktopProfileMedia(file, kind);
    const current = socialState.profile;
    if (!url || !isObject(profile) || !isObject(current) || current.id !== profile.id) return;
    if (kind === "avatar") socialState.deskDraftAvatarUrl = url;
    else socProfState.deskDraftBannerUrl = url;
    socProfState.kept[kind] = true;
    socProfRefreshLivePreview();
    showToast(upload.done);
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    input.value = "";
  }
}

function socProfShowPanel(tab) {
  const panel = tab.dataset.ptab || "profile";
  document.querySelectorAll("#soc-prof-tabs [data-ptab]").forEach((t) => t.classList.toggle("active", t === tab));
  for (const name of ["profile", "connections"]) {
    const pane = $("soc-ptab-" + name);
    if (pane) pane.hidden = name !== panel;
  }
}

function wireSocialProfile() {
  const on = (id, type, fn) => {
    const node = $(id);
    if (node) node.addEventListener(type, fn);
  };
  const pick = (id) => () => $(id) && $(id).click();
  on("btn-soc-upload-pfp", "click", pick("soc-pfp-file"));
  on("btn-soc-pfp-pick", "click", pick("soc-pfp-file"));
  on("btn-soc-upload-banner", "click", pick("soc-banner-file"));
  on("btn-soc-banner-pick", "click", pick("soc-banner-file"));
  on("soc-pfp-file", "change", () => socProfUpload("avatar"));
  on("soc-banner-file", "change", () => socProfUpload("banner"));
  on("btn-soc-banner-clear", "click", () => {
    socProfState.deskDraftBannerUrl = "";
    socProfState.kept.banner = true;
    socProfRefreshLivePreview();
  });
  on("btn-soc-save-profile", "click", socProfSave);
  document.querySelectorAll("#soc-prof-tabs [data-ptab]").forEach((tab) => tab.addEventListener("click", () => socProfShowPanel(tab)));
  document.querySelectorAll("#soc-banner-swatches [data-color]").forEach((swatch) =>
    swatch.addEventListener("click", () => {
      socProfState.deskDraftBannerColor = socProfColor(swatch.dataset.color);
      socProfState.kept.color = true;
      socProfRefreshLivePreview();
    }));
  for (const id of socProfFieldIds()) on(id, "input", socProfRefreshLivePreview);
}
