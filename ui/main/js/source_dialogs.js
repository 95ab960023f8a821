// The Recorder tab's two source dialogs: the add dialog (a categorised grid of the ten
// source types) and the properties dialog, whose fields follow the type. Its OK adds a
// new source on top of the scene or rewrites the edited one, one undo step either way.
// Needs: state.sceneSources / sources /
// audioSources, SOURCE_TYPES, CAPTURE_SOURCE_TYPES, AUDIO_SOURCE_TYPES, findSceneSource,
// newSceneSourceId, selectSceneSource, makeSourceTypeIcon, defaultTransformForSource, normalizeTextConfig,
// pushSceneUndo, finishSceneChange (scene), getAvailableTextFontOptions, TEXT_FONT_OPTIONS
// (fonts), getAllAudioProgramChoices, programEntries, deviceEntries, withSavedChoice,
// loadAudioSources (audio settings), formatWindowProcessOptions, loadCaptureSources (engine),
// applyTextOverlayStyles (preview), openGlassColorPicker / closeGlassColorPicker / picker,
// showToast, invoke. Outside names (windows, programs, devices) are set as text.
// Plain page-global functions; the page's single thread.
// Prefix: sd.
// Provides: openAddSourceModal, closeAddSourceModal, openSourcePropsModal, closeSourcePropsModal,
// wireSourceDialogs.

state.sourceDialogs = {
  pendingType: null, // the add dialog's chosen tile
  propsType: null,
  editId: null, // the source the properties dialog edits; null for a new one
  newVisible: true,
  nameTouched: false, // the user typed a name: a new program source's name stops following its program
};

const SD_SOURCE_TILES = [
  ["display_capture", "Monitor output", "video all"],
  ["game_capture", "Auto-detect foreground game", "video all"],
  ["window_capture", "Specific application window", "video all"],
  ["video_device", "Webcam or capture card", "video all"],
  ["browser_source", "Live web overlay, alerts, or stats URL", "graphics video all"],
  ["image_overlay", "Logo, watermark, or graphic", "graphics all"],
  ["text_gdi", "Custom stream tag or label", "graphics all"],
  ["audio_input", "Microphone or line-in", "audio all"],
  ["desktop_audio", "System audio output", "audio all"],
  ["app_audio", "Capture specific app (Spotify, Discord, Game)", "audio all"],
];

const SD_SOURCE_PROPS_DESCRIPTIONS = {
  display_capture: "Captures the full output of the selected monitor using WGC zero-copy.",
  game_capture: "When set to Auto, the foreground 3D game window is targeted automatically.",
  window_capture: "Captures a specific application window using WGC.",
  browser_source: "Embeds any live web overlay, stream widget, or stats URL. Height automatically adapts to the browser overlay.",
  image_overlay: "PNG, SVG, or JPG graphic overlaid on the live preview stage.",
  audio_input: "Captures live audio from the selected Windows microphone or line-in device.",
  desktop_audio: "Captures system audio output (games, Discord, music) from the selected device.",
  app_audio: "Isolates audio metering and mixing for a specific Windows program (e.g. Spotify, Discord, Chrome, Game).",
  video_device: "DirectShow / Media Foundation video capture device.",
};

const SD_TEXT_DEFAULT_SAMPLE = "REC • 60 FPS";
const SD_TEXT_COLOR_SWATCHES = ["#f4f4f5", "#ffffff", "#a1a1aa", "#09090b", "#ef4444", "#f59e0b", "#10b981", "#38bdf8"];
const SD_TEXT_BG_SWATCHES = ["#09090b", "#18181b", "#27272a", "#ffffff", "#7f1d1d", "#1e3a8a", "#064e3b"];
const SD_TEXT_CORNERS = [["bottom-left", "Bottom Left"], ["top-left", "Top Left"], ["top-right", "Top Right"],
  ["bottom-right", "Bottom Right"]];
const SD_IMAGE_CORNERS = [["top-right", "Top Right"], ["top-left", "Top Left"], ["bottom-right", "Bottom Right"],
  ["bottom-left", "Bottom Left"]];
const SD_TEXT_TOGGLES = [["bold", "B", "Bold"], ["italic", "I", "Italic"], ["uppercase", "AA", "Uppercase"],
  ["shadow", "Shadow", "Drop Shadow"]];

// Add dialog ----------------------------------------------------------------------------

function sdShowTilesOf(category) {
  document.querySelectorAll("#add-source-modal .src-cat").forEach((b) =>
    b.classList.toggle("active", b.dataset.cat === category));
  document.querySelectorAll("#add-src-tiles .src-tile").forEach((tile) => {
    tile.hidden = !tile.dataset.cat.split(" ").includes(category);
  });
}

function openAddSourceModal(category = "all") {
  const cat = typeof category === "string" ? category : "all";
  state.sourceDialogs.pendingType = null;
  document.querySelectorAll("#add-src-tiles .src-tile").forEach((t) => t.classList.remove("selected"));
  $("add-src-confirm").disabled = true;
  $("add-src-visible-chk").checked = true;
  sdShowTilesOf(cat);
  $("add-source-modal").hidden = false;
}

function closeAddSourceModal() {
  $("add-source-modal").hidden = true;
  state.sourceDialogs.pendingType = null;
}

function sdAddChosen(type) {
  const visible = $("add-src-visible-chk").checked;
  closeAddSourceModal();
  return openSourcePropsModal(type, null, visible);
}

function sdBuildTiles() {
  const grid = $("add-src-tiles");
  for (const [type, line, cats] of SD_SOURCE_TILES) {
    const tile = makeEl("button", "src-tile");
    tile.type = "button";
    tile.dataset.type = type;
    tile.dataset.cat = cats;
    tile.appendChild(makeSourceTypeIcon(type));
    const words = makeEl("span", "src-tile-words");
    words.appendChild(makeEl("span", "src-tile-name", sourceTypeName(type)));
    words.appendChild(makeEl("span", "src-tile-line", line));
    tile.appendChild(words);
    tile.addEventListener("click", () => {
      grid.querySelectorAll(".src-tile").forEach((t) => t.classList.toggle("selected", t === tile));
      state.sourceDialogs.pendingType = type;
      $("add-src-confirm").disabled = false;
    });
    tile.addEventListener("dblclick", () => sdAddChosen(type));
    grid.appendChild(tile);
  }
}

// Properties dialog: fields -------------------------------------------------------------

function sdField(label, control, forId) {
  const box = makeEl("div", "props-row");
  const caption = makeEl("label", "props-label", label);
  if (forId) caption.htmlFor = forId;
  box.appendChild(caption);
  box.appendChild(control);
  return box;
}

// A select of [value, text] choices; `selected` is chosen when it is one of them (an
// unlisted value leaves no choice selected, which reads as an empty value).
function sdSelect(id, choices, selected) {
  const select = makeEl("select", "glass-select props-field");
  select.id = id;
  for (const [value, text] of choices) {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = text;
    select.appendChild(option);
  }
  if (selected !== undefined) select.value = selected;
  return select;
}

// A select whose stored target (`saved`) stays a choice when the lists don't hold it now
// (a program not running, a window closed, a device unplugged), shown as `missing(saved)`
// and chosen: OK then keeps the target rather than taking the first listed one.
function sdSavedSelect(id, listed, saved, missing, fallback) {
  const choices = withSavedChoice(listed, saved, missing);
  const select = sdSelect(id, choices, saved || fallback);
  if (choices !== listed) select.options[select.options.length - 1].dataset.saved = "true";
  return select;
}

// Whether the select's chosen option is a stored target the lists don't hold now.
function sdChoseSaved(id) {
  const select = $(id);
  const option = select && select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
  return !!option && option.dataset.saved === "true";
}

const sdNotRunning = (label) => (value) => String(label || value).toLowerCase() + " (Not Running)";
const sdDisconnected = (name, fallback) => () => (name ? String(name) : fallback) + " (Disconnected)";

function sdInput(id, type, value, placeholder) {
  const input = makeEl("input", "text-field props-field");
  input.id = id;
  input.type = type;
  input.autocomplete = "off";
  if (placeholder) input.placeholder = placeholder;
  input.value = value === undefined || value === null ? "" : String(value);
  return input;
}

function sdWindowChoices(windows) {
  return formatWindowProcessOptions(windows).map((w) => [w.title, w.label]);
}

function sdSelectedText(id) {
  const select = $(id);
  const option = select && select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
  return option && option.value !== "" ? option.textContent : "";
}

function sdDeviceChoices(devices, defaultText) {
  return [["default", defaultText]].concat(deviceEntries(devices || []));
}

function sdListedDevice(devices, id) {
  return (devices || []).find((d) => String(d.id) === id) || null;
}

function sdWithoutExe(name) {
  return String(name || "").replace(/\.exe$/i, "");
}

// The name a new program source takes from its program: "{display name} Audio".
function sdFollowProgramName() {
  const d = state.sourceDialogs;
  if (d.editId !== null || d.nameTouched) return;
  const process = $("props-audio-app").value;
  const choice = getAllAudioProgramChoices().find((c) => c.process_name === process);
  if (choice) $("props-src-name").value = choice.display_name + " Audio";
}

// Builds the type's fields from its stored configuration (`c`, empty for a new source).
const SD_SOURCE_PROPS_FIELDS = {
  display_capture(box, c) {
    const monitors = state.sources.monitors || [];
    const choices = monitors.length
      ? monitors.map((m, i) => [String(i), "Display " + (i + 1) + ": " + m.name + " (" + m.width + "×" + m.height +
        " @ " + m.refresh_hz + "Hz)" + (m.is_primary ? " [Primary]" : "")])
      : [["0", "Display 1: Primary Monitor"]];
    const index = typeof c.monitorIndex === "number" ? String(c.monitorIndex) : "0";
    box.appendChild(sdField("Target Display", sdSelect("props-monitor", choices, index), "props-monitor"));
  },
  game_capture(box, c) {
    const large = (state.sources.windows || []).filter((w) => w.width > 300 && w.height > 200);
    const choices = [["", "Auto-detect foreground game"]].concat(sdWindowChoices(large));
    const select = sdSavedSelect("props-game-win", choices, c.gameTitle, sdNotRunning(c.gameLabel), "");
    box.appendChild(sdField("Target Game Window", select, "props-game-win"));
  },
  window_capture(box, c) {
    const windows = state.sources.windows || [];
    const choices = windows.length ? sdWindowChoices(windows) : [["", "No external windows detected"]];
    const select = sdSavedSelect("props-window", choices, c.windowTitle, sdNotRunning(c.windowLabel));
    box.appendChild(sdField("Target Window", select, "props-window"));
  },
  browser_source(box, c) {
    box.appendChild(sdField("Overlay URL",
      sdInput("props-browser-url", "url", c.url, "https://streamlabs.com/alert-box/v3/…"), "props-browser-url"));
    const opacity = sdInput("props-browser-opacity", "number", c.opacity !== undefined ? c.opacity : 100);
    Object.assign(opacity, { min: 10, max: 100, step: 5 });
    box.appendChild(sdField("Opacity (%)", opacity, "props-browser-opacity"));
  },
  image_overlay(box, c) {
    box.appendChild(sdField("Image Path or URL",
      sdInput("props-img-path", "text", c.imagePath, "C:\\Users\\you\\Pictures\\logo.png"), "props-img-path"));
    box.appendChild(sdField("Screen Corner",
      sdSelect("props-overlay-pos", SD_IMAGE_CORNERS, c.position || "top-right"), "props-overlay-pos"));
  },
  text_gdi(box, c) {
    sdBuildTextEditor(box, normalizeTextConfig(c, SD_TEXT_DEFAULT_SAMPLE));
  },
  audio_input(box, c) {
    const select = sdSavedSelect("props-audio-in", sdDeviceChoices(state.audioSources.inputs, "Default Microphone"),
      c.deviceId, sdDisconnected(c.deviceName, "Saved Microphone"), "default");
    box.appendChild(sdField("Microphone / Input Device", select, "props-audio-in"));
  },
  desktop_audio(box, c) {
    const select = sdSavedSelect("props-audio-out",
      sdDeviceChoices(state.audioSources.outputs, "Default Speakers / Headphones"), c.deviceId,
      sdDisconnected(c.deviceName, "Saved Output Device"), "default");
    box.appendChild(sdField("Output Device", select, "props-audio-out"));
  },
  app_audio(box, c) {
    const programs = getAllAudioProgramChoices();
    const choices = programs.length ? programEntries() : [["", "No active audio programs detected"]];
    const wanted = String(c.appProcess || "").toLowerCase();
    const match = programs.find((p) => p.process_name.toLowerCase() === wanted);
    const saved = match ? match.process_name : String(c.appProcess || "");
    const select = sdSavedSelect("props-audio-app", choices, saved, sdNotRunning(""));
    if (!saved) select.selectedIndex = 0;
    select.addEventListener("change", sdFollowProgramName);
    box.appendChild(sdField("Target Program", select, "props-audio-app"));
  },
  video_device(box) {
    box.appendChild(sdField("Device", sdSelect("props-video-dev", [["default", "Default Camera / Webcam"]], "default"),
      "props-video-dev"));
  },
};

// Properties dialog: the text editor ----------------------------------------------------

function sdSlider(id, min, max, step, value) {
  const slider = makeEl("input", "props-slider");
  Object.assign(slider, { id, type: "range", min, max, step });
  slider.value = String(value);
  return slider;
}

function sdSliderRow(label, slider, valueId) {
  const row = makeEl("div", "props-row");
  const head = makeEl("div", "props-slider-head");
  const caption = makeEl("label", "props-label", label);
  caption.htmlFor = slider.id;
  head.appendChild(caption);
  head.appendChild(makeEl("span", "props-value", "")).id = valueId;
  row.appendChild(head);
  row.appendChild(slider);
  return row;
}

// A colour choice: the value field, a button with a dot and the value that opens the
// picker, and the swatches. `onPick` runs after a choice by picker or swatch.
function sdColorRow(label, id, value, swatches, onPick) {
  const row = makeEl("div", "props-row");
  row.appendChild(makeEl("span", "props-label", label));
  const field = makeEl("input");
  Object.assign(field, { type: "hidden", id, value });
  const line = makeEl("div", "props-color-line");
  const button = makeEl("button", "props-color-btn");
  button.type = "button";
  button.id = id + "-btn";
  button.appendChild(makeEl("span", "props-color-dot"));
  button.appendChild(makeEl("span", "props-color-text"));
  const choose = (hex) => {
    field.value = hex;
    onPick();
    sdRefreshTextPreview();
  };
  button.addEventListener("click", () => openGlassColorPicker(button, field.value, choose));
  line.appendChild(button);
  const list = makeEl("div", "props-swatches");
  for (const hex of swatches) {
    const swatch = makeEl("button", "props-swatch");
    swatch.type = "button";
    swatch.title = hex;
    swatch.dataset.color = hex;
    swatch.style.background = hex;
    swatch.addEventListener("click", () => choose(hex));
    list.appendChild(swatch);
  }
  line.appendChild(list);
  row.appendChild(field);
  row.appendChild(line);
  return row;
}

function sdBuildTextEditor(box, t) {
  const preview = makeEl("div", "props-text-preview");
  preview.appendChild(makeEl("div", "stage-overlay-text")).id = "props-text-preview-el";
  box.appendChild(preview);

  const content = makeEl("textarea", "text-field props-field props-textarea");
  Object.assign(content, { id: "props-text-content", rows: 2, placeholder: "LIVE • 60 FPS" });
  content.value = t.text;
  box.appendChild(sdField("Text Content", content, "props-text-content"));

  const fonts = getAvailableTextFontOptions();
  const family = fonts.some((f) => f.family === t.fontFamily) ? t.fontFamily : fonts[0].family;
  box.appendChild(sdField("Font", sdSelect("props-text-font", fonts.map((f) => [f.family, f.label]), family),
    "props-text-font"));
  box.appendChild(sdSliderRow("Text Size", sdSlider("props-text-size", 10, 96, 1, t.fontSize), "props-text-size-val"));

  const styles = makeEl("div", "props-style-line");
  for (const [flag, text, title] of SD_TEXT_TOGGLES) {
    const toggle = makeEl("button", "props-toggle" + (t[flag] ? " active" : ""), text);
    Object.assign(toggle, { type: "button", title });
    toggle.dataset.flag = flag;
    toggle.setAttribute("aria-pressed", String(!!t[flag]));
    toggle.addEventListener("click", () => {
      const on = !toggle.classList.contains("active");
      toggle.classList.toggle("active", on);
      toggle.setAttribute("aria-pressed", String(on));
      sdRefreshTextPreview();
    });
    styles.appendChild(toggle);
  }
  for (const [align, text] of [["left", "Left"], ["center", "Center"], ["right", "Right"]]) {
    const choice = makeEl("button", "props-toggle props-align" + (t.align === align ? " active" : ""), text);
    choice.type = "button";
    choice.dataset.align = align;
    choice.addEventListener("click", () => {
      styles.querySelectorAll(".props-align").forEach((b) => b.classList.toggle("active", b === choice));
      sdRefreshTextPreview();
    });
    styles.appendChild(choice);
  }
  box.appendChild(sdField("Style & Alignment", styles));

  box.appendChild(sdColorRow("Text Color", "props-text-color", t.color, SD_TEXT_COLOR_SWATCHES, () => {}));
  box.appendChild(makeEl("hr", "props-sep"));
  box.appendChild(sdColorRow("Background Color", "props-text-bg-color", t.bgColor, SD_TEXT_BG_SWATCHES, () => {
    const opacity = $("props-text-bg-opacity");
    if (Number(opacity.value) <= 0) opacity.value = "72";
  }));
  box.appendChild(sdSliderRow("Background Opacity", sdSlider("props-text-bg-opacity", 0, 100, 2, t.bgOpacity),
    "props-text-bg-opacity-val"));
  box.appendChild(sdSliderRow("Corner Radius", sdSlider("props-text-radius", 0, 28, 1, t.bgRadius), "props-text-radius-val"));
  box.appendChild(sdSliderRow("Background Padding", sdSlider("props-text-padding", 0, 32, 1, t.bgPadding),
    "props-text-padding-val"));
  box.appendChild(sdField("Screen Corner Preset", sdSelect("props-overlay-pos", SD_TEXT_CORNERS, t.position),
    "props-overlay-pos"));

  for (const id of ["props-text-content", "props-text-font", "props-text-size", "props-text-bg-opacity",
    "props-text-radius", "props-text-padding"]) {
    const control = box.querySelector("#" + id);
    control.addEventListener("input", sdRefreshTextPreview);
    control.addEventListener("change", sdRefreshTextPreview);
  }
}

function sdLimited(value, lo, hi, fallback) {
  return clamp(toNumber(value, fallback), lo, hi);
}

// The text configuration as the fields hold it now.
function sdReadTextConfig() {
  const field = (id) => $(id);
  const value = (id) => (field(id) ? field(id).value : "");
  const flag = (name) => !!document.querySelector("#src-props-fields .props-toggle.active[data-flag=" + name + "]");
  const align = document.querySelector("#src-props-fields .props-align.active");
  const opacity = field("props-text-bg-opacity");
  return {
    text: value("props-text-content").trim() || SD_TEXT_DEFAULT_SAMPLE,
    fontFamily: value("props-text-font") || TEXT_FONT_OPTIONS[0].family,
    fontSize: sdLimited(value("props-text-size"), 10, 96, 18),
    color: value("props-text-color") || "#f4f4f5",
    bold: flag("bold"),
    italic: flag("italic"),
    uppercase: flag("uppercase"),
    shadow: flag("shadow"),
    align: align ? align.dataset.align : "center",
    bgColor: value("props-text-bg-color") || "#09090b",
    bgOpacity: opacity ? sdLimited(opacity.value, 0, 100, 72) : 72,
    bgRadius: sdLimited(value("props-text-radius"), 0, 28, 6),
    bgPadding: sdLimited(value("props-text-padding"), 0, 32, 8),
    position: value("props-overlay-pos") || "bottom-left",
  };
}

function sdShowColor(id) {
  const button = $(id + "-btn");
  const hex = $(id).value;
  button.querySelector(".props-color-dot").style.background = hex;
  button.querySelector(".props-color-text").textContent = hex.toUpperCase();
}

// Rewrites the shown values and styles the sample as the configuration is edited.
function sdRefreshTextPreview() {
  const sample = $("props-text-preview-el");
  if (!sample) return;
  const c = sdReadTextConfig();
  setText("props-text-size-val", c.fontSize + " px");
  setText("props-text-bg-opacity-val", c.bgOpacity === 0 ? "Transparent (0%)" : c.bgOpacity + "%");
  setText("props-text-radius-val", c.bgRadius + " px");
  setText("props-text-padding-val", c.bgPadding + " px");
  sdShowColor("props-text-color");
  sdShowColor("props-text-bg-color");
  applyTextOverlayStyles(sample, Object.assign({}, c, { fontSize: Math.min(42, c.fontSize) }), SD_TEXT_DEFAULT_SAMPLE);
}

// Properties dialog: opening and OK -----------------------------------------------------

// The lists the type's fields choose from (a failure keeps the lists the page has).
async function sdRefreshLists(type) {
  if (!invoke) return;
  const wantsCapture = CAPTURE_SOURCE_TYPES.includes(type) || type === "app_audio";
  if (wantsCapture && !state.sources.monitors.length) await loadCaptureSources();
  if (AUDIO_SOURCE_TYPES.includes(type)) await loadAudioSources();
}

async function openSourcePropsModal(type, id = null, visible = true) {
  await sdRefreshLists(type);
  const d = state.sourceDialogs;
  const editId = id === null || id === undefined ? null : id;
  const source = editId === null ? null : findSceneSource(editId);
  d.propsType = type;
  d.editId = editId; // a source gone by OK is left alone
  d.newVisible = visible !== false;
  d.nameTouched = false;
  const typeName = SOURCE_TYPES[type] ? SOURCE_TYPES[type].name : String(type);
  setText("src-props-title", source ? typeName + " — Properties" : "Configure " + typeName);
  const name = $("props-src-name");
  name.placeholder = typeName;
  if (source) {
    name.value = source.name;
  } else {
    const n = state.sceneSources.filter((s) => s.type === type).length;
    name.value = n > 0 ? typeName + " " + (n + 1) : typeName;
  }
  const box = $("src-props-fields");
  box.replaceChildren();
  const config = source && isObject(source.config) ? source.config : {};
  const build = SD_SOURCE_PROPS_FIELDS[type];
  if (build) build(box, config);
  if (SD_SOURCE_PROPS_DESCRIPTIONS[type]) box.appendChild(makeEl("p", "props-desc", SD_SOURCE_PROPS_DESCRIPTIONS[type]));
  if (type === "text_gdi") sdRefreshTextPreview();
  if (type === "app_audio") sdFollowProgramName();
  $("src-props-ok").dataset.type = type;
  $("source-props-modal").hidden = false;
}

function closeSourcePropsModal() {
  closeGlassColorPicker();
  $("source-props-modal").hidden = true;
  state.sourceDialogs.editId = null;
}

function sdBrowserUrl(text) {
  const url = String(text || "").trim();
  if (url === "" || /^https?:\/\//i.test(url) || url.startsWith("data:")) return url;
  return "https://" + url;
}

function sdBrowserOpacity(text) {
  const n = Math.round(Number(text));
  return Math.min(100, Math.max(10, text === "" || !Number.isFinite(n) || n === 0 ? 100 : n));
}

// A text the edited source stores in its configuration ("" when it has none).
function sdStored(source, key) {
  const c = source && isObject(source.config) ? source.config : {};
  return typeof c[key] === "string" ? c[key] : "";
}

// The chosen device's name: the listed device's, the stored one for a kept absent device,
// else the default's.
function sdDeviceName(id, source, devices, defaultName) {
  const device = sdListedDevice(devices, $(id).value);
  if (device) return device.name;
  return (sdChoseSaved(id) && sdStored(source, "deviceName")) || defaultName;
}

function sdAudioLevels(source) {
  const c = source && isObject(source.config) ? source.config : {};
  return { volume: source ? c.volume : 100, muted: source ? c.muted : false };
}

// The configuration from the fields, by type; `source` is the edited one (or null).
const SD_SOURCE_PROPS_READERS = {
  display_capture: () => ({ monitorMode: "index", monitorIndex: parseInt($("props-monitor").value, 10) || 0 }),
  game_capture: (source) => ({ gameTitle: $("props-game-win").value,
    gameLabel: sdChoseSaved("props-game-win") ? sdStored(source, "gameLabel") : sdSelectedText("props-game-win") }),
  window_capture: (source) => ({ windowTitle: $("props-window").value,
    windowLabel: sdChoseSaved("props-window") ? sdStored(source, "windowLabel") : sdSelectedText("props-window") }),
  browser_source: () => ({ url: sdBrowserUrl($("props-browser-url").value),
    opacity: sdBrowserOpacity($("props-browser-opacity").value) }),
  image_overlay: () => ({ imagePath: $("props-img-path").value.trim(), position: $("props-overlay-pos").value || "top-right" }),
  text_gdi: () => sdReadTextConfig(),
  audio_input: (source) => {
    const id = $("props-audio-in").value || "default";
    return Object.assign({ deviceId: id, deviceName: sdDeviceName("props-audio-in", source, state.audioSources.inputs,
      "Default Microphone") }, sdAudioLevels(source));
  },
  desktop_audio: (source) => {
    const id = $("props-audio-out").value || "default";
    return Object.assign({ deviceId: id, deviceName: sdDeviceName("props-audio-out", source, state.audioSources.outputs,
      "Default Output") }, sdAudioLevels(source));
  },
  app_audio: (source) => {
    const process = $("props-audio-app").value;
    const choice = getAllAudioProgramChoices().find((c) => c.process_name === process);
    const name = choice ? choice.display_name
      : (sdChoseSaved("props-audio-app") && sdStored(source, "appDisplayName")) || sdWithoutExe(process);
    return Object.assign({ appProcess: process, appDisplayName: name }, sdAudioLevels(source));
  },
  video_device: () => ({}),
};

// The corner a text or image layer is placed by, as stored (or its default).
function sdCornerOf(type, config) {
  if (type === "text_gdi") return normalizeTextConfig(config).position;
  return (isObject(config) && config.position) || "top-right";
}

function sdConfirmSourceProps() {
  const d = state.sourceDialogs;
  const type = $("src-props-ok").dataset.type;
  const typeName = SOURCE_TYPES[type] ? SOURCE_TYPES[type].name : "";
  const name = $("props-src-name").value.trim() || typeName || type;
  const edited = d.editId !== null ? findSceneSource(d.editId) : null;
  const reader = SD_SOURCE_PROPS_READERS[type];
  const config = reader ? reader(edited) : {};
  if (d.editId !== null) {
    if (edited) {
      pushSceneUndo("Edit " + edited.name);
      const placed = type === "text_gdi" || type === "image_overlay";
      const moved = placed && sdCornerOf(type, edited.config) !== config.position;
      edited.name = name;
      edited.config = config;
      if (moved) edited.transform = defaultTransformForSource(type, config);
    }
  } else {
    pushSceneUndo("Add " + name);
    const source = { id: newSceneSourceId(), type, name, visible: d.newVisible, locked: false, config,
      transform: defaultTransformForSource(type, config) };
    state.sceneSources.push(source);
    selectSceneSource(source.id);
    showToast("Added " + name);
  }
  finishSceneChange();
  closeSourcePropsModal();
}

// Closes on a click on the backdrop itself: pressed and released there (a press in the
// dialog that ends outside it, selecting text, keeps it open).
function sdCloseOnBackdrop(backdrop, close) {
  let pressedOn = null;
  backdrop.addEventListener("mousedown", (e) => { pressedOn = e.target; });
  backdrop.addEventListener("click", (e) => {
    if (e.target === backdrop && pressedOn === backdrop) close();
    pressedOn = null;
  });
}

function wireSourceDialogs() {
  sdBuildTiles();
  document.querySelectorAll("#add-source-modal .src-cat").forEach((b) =>
    b.addEventListener("click", () => sdShowTilesOf(b.dataset.cat)));
  $("add-src-confirm").addEventListener("click", () => {
    if (state.sourceDialogs.pendingType) sdAddChosen(state.sourceDialogs.pendingType);
  });
  $("add-src-close").addEventListener("click", closeAddSourceModal);
  $("add-src-cancel").addEventListener("click", closeAddSourceModal);
  sdCloseOnBackdrop($("add-source-modal"), closeAddSourceModal);
  $("src-props-ok").addEventListener("click", sdConfirmSourceProps);
  $("src-props-close").addEventListener("click", closeSourcePropsModal);
  $("src-props-cancel").addEventListener("click", closeSourcePropsModal);
  sdCloseOnBackdrop($("source-props-modal"), closeSourcePropsModal);
  $("props-src-name").addEventListener("input", () => { state.sourceDialogs.nameTouched = true; });
  // Escape closes the dialog on top. An open list or colour picker inside it closes first:
  // the list's own handler marks the key handled; the picker's runs after this one.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || e.defaultPrevented || picker.trigger) return;
    const open = [["source-props-modal", closeSourcePropsModal], ["add-source-modal", closeAddSourceModal]]
      .find(([id]) => !$(id).hidden);
    if (!open) return;
    e.preventDefault();
    open[1]();
  }, true);
}
