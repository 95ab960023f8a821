// The text font choices shared by the recorder's text layers and the editor, and the
// Custom Fonts section of Settings: importing font files through the back end, listing
// and removing them, and registering each with the page as a font face so text layers
// can use it at once. Provides: TEXT_FONT_OPTIONS, getAvailableTextFontOptions,
// registerCustomFontFace, renderCustomFontsSettings, loadCustomFonts,
// importCustomFontFiles, fmtFontSizeBytes. Needs: state.customFonts, invoke,
// convertFileSrc, showToast, renderStageOverlays (recorder preview, when present).
// Plain page-global functions; the page's single thread.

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
