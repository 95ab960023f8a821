// The glass colour picker: one shared popover (saturation-value square, hue bar, hex
// field and swatches) for every colour choice of the page. Plain page-global functions;
// the page's single thread.
// Prefix: picker.
// Provides: picker, closeGlassColorPicker, openGlassColorPicker, wireGlassColorPicker.

const PICKER_SWATCHES = ["#ffffff", "#f4f4f5", "#a1a1aa", "#52525b", "#27272a", "#18181b", "#09090b", "#000000",
  "#ef4444", "#f97316", "#f59e0b", "#22c55e", "#10b981", "#06b6d4", "#38bdf8", "#a855f7"];

const picker = { trigger: null, onChange: null, h: 0, s: 0, v: 0.96, drag: null };

function pickerHexToHsv(hex) {
  const n = parseInt(normalizeHex6(hex).slice(1), 16);
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((c) => c / 255);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  let h = 0;
  if (d) h = 60 * (max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4);
  if (h < 0) h += 360;
  return { h, s: max ? d / max : 0, v: max };
}

function pickerHsvToHex(h, s, v) {
  const f = (n) => {
    const k = (n + h / 60) % 6;
    return Math.round((v - v * s * Math.max(0, Math.min(k, 4 - k, 1))) * 255);
  };
  return "#" + [f(5), f(3), f(1)].map((c) => c.toString(16).padStart(2, "0")).join("");
}

function pickerPart(id) {
  return $("glass-color-popover").querySelector("[data-part=" + id + "]");
}

function pickerBuildColorPopover() {
  const pop = makeEl("div", "glass-color-popover glass-pane");
  pop.id = "glass-color-popover";
  pop.hidden = true;
  const sv = makeEl("div", "gcp-sv");
  sv.dataset.part = "sv";
  sv.appendChild(makeEl("div", "gcp-sv-cursor")).dataset.part = "cursor";
  const hue = makeEl("div", "gcp-hue");
  hue.dataset.part = "hue";
  hue.appendChild(makeEl("div", "gcp-hue-thumb")).dataset.part = "thumb";
  const row = makeEl("div", "gcp-row");
  row.appendChild(makeEl("span", "gcp-dot")).dataset.part = "dot";
  const hex = makeEl("input", "gcp-hex");
  hex.dataset.part = "hex";
  hex.maxLength = 7;
  hex.placeholder = "#F4F4F5";
  row.appendChild(hex);
  const swatches = makeEl("div", "gcp-swatches");
  for (const colour of PICKER_SWATCHES) {
    const swatch = makeEl("button", "gcp-swatch");
    swatch.type = "button";
    swatch.style.background = colour;
    swatch.title = colour;
    swatch.setAttribute("aria-label", "Colour " + colour);
    swatch.addEventListener("click", () => pickerSetColour(pickerHexToHsv(colour)));
    swatches.appendChild(swatch);
  }
  pop.append(sv, hue, row, swatches);
  document.body.appendChild(pop);
}

function pickerDraw(report) {
  const hex = pickerHsvToHex(picker.h, picker.s, picker.v);
  pickerPart("sv").style.background = "hsl(" + picker.h + ", 100%, 50%)";
  pickerPart("cursor").style.left = picker.s * 100 + "%";
  pickerPart("cursor").style.top = (1 - picker.v) * 100 + "%";
  pickerPart("thumb").style.left = (picker.h / 360) * 100 + "%";
  pickerPart("dot").style.background = hex;
  const field = pickerPart("hex");
  if (document.activeElement !== field) field.value = hex.toUpperCase();
  if (report && picker.onChange) picker.onChange(hex);
}

function pickerSetColour(hsv) {
  Object.assign(picker, hsv);
  pickerDraw(true);
}

function pickerPickAt(e) {
  const part = pickerPart(picker.drag);
  const r = part.getBoundingClientRect();
  const x = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
  if (picker.drag === "hue") return pickerSetColour({ h: Math.min(359.9, x * 360) });
  pickerSetColour({ s: x, v: 1 - Math.min(1, Math.max(0, (e.clientY - r.top) / r.height)) });
}

function closeGlassColorPicker() {
  const pop = $("glass-color-popover");
  if (pop) pop.hidden = true;
  if (picker.trigger) picker.trigger.classList.remove("picker-open");
  picker.trigger = picker.onChange = picker.drag = null;
}

function openGlassColorPicker(trigger, initialHex, onChange) {
  if (picker.trigger === trigger) return closeGlassColorPicker();
  closeGlassDropdown(false);
  closeGlassColorPicker();
  picker.trigger = trigger;
  picker.onChange = onChange;
  trigger.classList.add("picker-open");
  Object.assign(picker, pickerHexToHsv(initialHex || "#f4f4f5"));
  const pop = $("glass-color-popover");
  pop.hidden = false;
  pickerDraw(false);
  placeFloating(pop, trigger, 6, (below, above, height) => below < height && above > height);
}

function wireGlassColorPicker() {
  pickerBuildColorPopover();
  for (const part of ["sv", "hue"]) {
    pickerPart(part).addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      picker.drag = part;
      pickerPickAt(e);
    });
  }
  document.addEventListener("pointermove", (e) => picker.drag && pickerPickAt(e));
  document.addEventListener("pointerup", () => { picker.drag = null; });
  const field = pickerPart("hex");
  field.addEventListener("input", () => {
    // The field keeps only what a colour can hold: a leading "#" and hex digits.
    const digits = field.value.replace(/[^0-9a-fA-F]/g, "").slice(0, 6);
    const kept = (field.value.trimStart().startsWith("#") ? "#" : "") + digits;
    if (field.value !== kept) field.value = kept;
    if (digits.length === 6) pickerSetColour(pickerHexToHsv(digits));
  });
  field.addEventListener("blur", () => pickerDraw(false));
  document.addEventListener("pointerdown", (e) => {
    const pop = $("glass-color-popover");
    if (picker.trigger && !pop.contains(e.target) && !picker.trigger.contains(e.target)) closeGlassColorPicker();
  });
  document.addEventListener("keydown", (e) => e.key === "Escape" && picker.trigger && closeGlassColorPicker());
  window.addEventListener("resize", closeGlassColorPicker);
}
