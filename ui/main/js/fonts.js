// The text font choices shared by the recorder's text layers and the editor, and the
// Custom Fonts section of Settings: importing font files through the back end, listing
// and removing them, and registering each with the page as a font face so text layers
// can use it at once. Needs: state.customFonts, invoke, convertFileSrc, showToast,
// renderStageOverlays (recorder preview, when present). Plain page-global functions; the
// page's single thread.
// Prefix: customFont.
// Provides: TEXT_FONT_OPTIONS, getAvailableTextFontOptions, loadCustomFonts, wireCustomFonts.

// Built-in choices: a label and a CSS font-family list.
const TEXT_FONT_OPTIONS = [
  { label: "Inter / System UI", family: '"Inter", "Segoe UI", system-ui, sans-serif' },
  { label: "Segoe UI", family: '"Segoe UI", Tahoma, sans-serif' },
  { label: "Bahnschrift", family: 'Bahnschrift, "Segoe UI", sans-serif' },
  { label: "Impact", family: 'Impact, "Arial Black", sans-serif' },
  { label: "Arial Black", family: '"Arial Black", Arial, sans-serif' },
  { label: "Consolas (Mono)", family: 'Consolas, "Cascadia Mono", monospace' },
  { label: "Cascadia Code", family: '"Cascadia Code", Consolas, monospace' },
  { label: "Georgia (Serif)", family: 'Georgia, "Times New Roman", serif' },
  { label: "Trebuchet MS", family: '"Trebuchet MS", sans-serif' },
  { label: "Comic Sans MS", family: '"Comic Sans MS", cursive' },
];

// The CSS family list of an imported family (its double quotation marks removed).
function customFontFamilyList(familyName) {
  return '"' + String(familyName).replace(/"/g, "") + '", "Segoe UI", sans-serif';
}

// Imported fonts first, in the listing's order, then the built-in choices.
function getAvailableTextFontOptions() {
  const imported = (state.customFonts || []).map((f) =>
    ({ label: f.family_name + " (Imported)", family: customFontFamilyList(f.family_name) }));
  return imported.concat(TEXT_FONT_OPTIONS);
}

// Keys (file name, ":", size) of the fonts registered with the page during this run.
const _customFontLoadedFiles = new Set();

function customFontKey(font) {
  return font.file_name + ":" + font.size_bytes;
}

// Registers a font with the page: from the given bytes (right after an import), else from
// its file through the asset address. Failures are ignored (the family falls back).
async function customFontRegisterFace(font, bytes) {
  if (!font || !font.family_name) return;
  const key = customFontKey(font);
  if (!bytes && _customFontLoadedFiles.has(key)) return;
  try {
    const source = bytes || "url(" + JSON.stringify(convertFileSrc(font.file_path)) + ")";
    const face = new FontFace(String(font.family_name).replace(/"/g, ""), source);
    await face.load();
    document.fonts.add(face);
    _customFontLoadedFiles.add(key);
  } catch (e) {
    // an unreadable font leaves the family to its fallbacks
  }
}

function customFontSizeText(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return "0 KB";
  if (n >= 1048576) return (n / 1048576).toFixed(2) + " MB";
  return Math.max(1, Math.round(n / 1024)) + " KB";
}

function customFontMakeRow(font) {
  const row = makeEl("div", "font-row");
  const text = makeEl("div", "font-row-text");
  const sample = makeEl("div", "font-row-sample", "The quick brown fox • 0123456789");
  sample.style.fontFamily = customFontFamilyList(font.family_name);
  text.append(makeEl("div", "font-row-name", font.family_name),
    makeEl("div", "font-row-meta", font.file_name + " • " + customFontSizeText(font.size_bytes)), sample);
  const remove = makeEl("button", "btn-glass compact danger", "Remove");
  remove.addEventListener("click", () => customFontRemove(font));
  row.append(text, remove);
  return row;
}

function customFontRenderSettings() {
  const list = $("custom-fonts-list");
  if (!list) return;
  list.replaceChildren();
  if (!state.customFonts.length) {
    list.appendChild(makeEl("p", "muted fonts-empty",
      "No custom fonts imported yet. Import a .ttf, .otf, .woff, or .woff2 file above."));
    return;
  }
  for (const font of state.customFonts) list.appendChild(customFontMakeRow(font));
}

async function loadCustomFonts() {
  if (!invoke) return;
  try {
    const fonts = await invoke("list_custom_fonts", {});
    state.customFonts = Array.isArray(fonts) ? fonts : [];
    await Promise.all(state.customFonts.map((f) => customFontRegisterFace(f)));
  } catch (e) {
    return; // the previous list stays
  }
  customFontRenderSettings();
  renderStageOverlays();
}

async function customFontRemove(font) {
  if (!invoke) return;
  try {
    await invoke("delete_custom_font", { fileName: font.file_name });
  } catch (e) {
    showToast(errorText(e), true);
    return;
  }
  showToast("Removed font: " + font.family_name);
  await loadCustomFonts();
}

// Imports the files one after another; a refused file is reported with its name and the
// others still go.
async function customFontImportFiles(files) {
  const chosen = Array.from(files || []);
  if (!invoke || chosen.length === 0) return;
  let count = 0;
  let lastFamily = "";
  for (const file of chosen) {
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const font = await invoke("import_custom_font", { fileName: file.name, bytes });
      await customFontRegisterFace(font, bytes.buffer);
      count += 1;
      lastFamily = font.family_name;
    } catch (e) {
      showToast(file.name + ": " + errorText(e), true);
    }
  }
  if (count === 0) return;
  await loadCustomFonts();
  showToast(count === 1 ? "Imported font: " + lastFamily : "Imported " + count + " fonts");
}

function wireCustomFonts() {
  const input = $("font-file-input");
  const zone = $("fonts-dropzone");
  if (!input || !zone) return;
  const browse = () => input.click();
  $("btn-import-font").addEventListener("click", browse);
  zone.addEventListener("click", (e) => e.target !== input && browse());
  zone.addEventListener("keydown", (e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), browse()));
  input.addEventListener("change", async () => {
    const files = Array.from(input.files || []);
    input.value = ""; // the same file can be chosen again
    await customFontImportFiles(files);
  });
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    zone.classList.add("drag-over");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("drag-over"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("drag-over");
    customFontImportFiles(e.dataTransfer && e.dataTransfer.files);
  });
  $("btn-open-fonts-dir").addEventListener("click", () =>
    invoke && invoke("open_custom_fonts_folder", {}).catch((e) => showToast(errorText(e), true)));
  customFontRenderSettings();
}
