// The glass dropdown: every select with the class "glass-select" or "props-select" opens
// the page's own list (one shared element) instead of the native one. Plain page-global
// functions; the page's single thread.
// Prefix: dropdown.
// Provides: closeGlassDropdown, placeFloating, wireGlassDropdowns.

let dropdownSelect = null; // the select whose list is open
let dropdownFocus = -1; // the keyboard-focused item

function dropdownMenu() {
  let menu = $("glass-dropdown-menu");
  if (!menu) {
    menu = makeEl("div", "glass-dropdown-menu");
    menu.id = "glass-dropdown-menu";
    menu.setAttribute("role", "listbox");
    menu.hidden = true;
    document.body.appendChild(menu);
  }
  return menu;
}

function dropdownIsGlassSelect(node) {
  return node instanceof HTMLSelectElement && (node.classList.contains("glass-select") || node.classList.contains("props-select"));
}

function dropdownItems() {
  return Array.from(dropdownMenu().querySelectorAll("button[role=option]"));
}

function dropdownFocusItem(index) {
  const items = dropdownItems();
  items.forEach((b, i) => b.classList.toggle("focused", i === index));
  dropdownFocus = index;
  if (items[index]) items[index].scrollIntoView({ block: "nearest" });
}

function closeGlassDropdown(refocus) {
  if (!dropdownSelect) return;
  const select = dropdownSelect;
  select.classList.remove("dropdown-open");
  dropdownSelect = null;
  dropdownMenu().hidden = true;
  if (refocus) select.focus();
}

function dropdownChooseItem(index) {
  const select = dropdownSelect;
  const item = dropdownItems()[index];
  if (!select || !item || item.disabled) return;
  const changed = select.selectedIndex !== Number(item.dataset.index);
  select.selectedIndex = Number(item.dataset.index);
  closeGlassDropdown(true);
  if (changed) select.dispatchEvent(new Event("change", { bubbles: true }));
}

function dropdownFill(menu, select) {
  menu.replaceChildren(...Array.from(select.options).map((option, i) => {
    const item = makeEl("button", "glass-dropdown-item" + (i === select.selectedIndex ? " selected" : ""));
    item.type = "button";
    item.setAttribute("role", "option");
    item.dataset.index = String(i);
    item.disabled = option.disabled;
    item.title = option.textContent;
    item.append(makeEl("span", "gd-label", option.textContent), makeEl("span", "gd-check", "✓"));
    item.addEventListener("pointerenter", () => !item.disabled && dropdownFocusItem(dropdownItems().indexOf(item)));
    item.addEventListener("click", () => dropdownChooseItem(dropdownItems().indexOf(item)));
    return item;
  }));
}

// The list goes above when the room below is short and above has more.
function dropdownListGoesAbove(below, above, height) {
  return below < Math.min(height, 260) && above > below;
}

// Below the anchor, or above when `goesAbove` says so; kept 8 px inside the viewport.
function placeFloating(panel, anchor, gap, goesAbove) {
  const r = anchor.getBoundingClientRect();
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const height = panel.offsetHeight;
  const below = vh - r.bottom - 10;
  const above = r.top - 10;
  const up = goesAbove(below, above, height);
  panel.classList.toggle("open-above", up);
  const top = up ? r.top - gap - height : r.bottom + gap;
  panel.style.top = Math.max(8, Math.min(top, vh - 8 - height)) + "px";
  panel.style.left = Math.max(8, Math.min(r.left, vw - 8 - panel.offsetWidth)) + "px";
}

function dropdownOpen(select) {
  closeGlassDropdown(false);
  closeGlassColorPicker();
  const menu = dropdownMenu();
  dropdownSelect = select;
  select.classList.add("dropdown-open");
  select.focus();
  dropdownFill(menu, select);
  const cap = Math.min(480, window.innerWidth - 16);
  menu.style.minWidth = Math.min(cap, Math.max(select.getBoundingClientRect().width, 170)) + "px";
  menu.style.maxWidth = cap + "px";
  menu.hidden = false;
  placeFloating(menu, select, 5, dropdownListGoesAbove);
  dropdownFocusItem(select.selectedIndex);
}

function dropdownKey(e) {
  if (dropdownSelect) {
    const items = dropdownItems();
    const enabled = items.map((b, i) => (b.disabled ? -1 : i)).filter((i) => i >= 0);
    const at = enabled.indexOf(dropdownFocus);
    const step = { ArrowDown: 1, ArrowUp: -1 }[e.key];
    if (e.key === "Escape") closeGlassDropdown(true);
    else if (e.key === "Tab") return closeGlassDropdown(false);
    else if (step && enabled.length) dropdownFocusItem(enabled[(at + step + enabled.length) % enabled.length]);
    else if (e.key === "Enter" || e.key === " ") dropdownChooseItem(dropdownFocus);
    else return;
    e.preventDefault();
    e.stopPropagation();
  } else if (dropdownIsGlassSelect(document.activeElement) && [" ", "Enter", "ArrowDown", "ArrowUp"].includes(e.key)) {
    if (document.activeElement.disabled || !document.activeElement.options.length) return;
    e.preventDefault();
    dropdownOpen(document.activeElement);
  }
}

function wireGlassDropdowns() {
  document.addEventListener("mousedown", (e) => {
    const select = e.target;
    if (e.button === 0 && dropdownIsGlassSelect(select) && !select.disabled && select.options.length) {
      e.preventDefault();
      e.stopPropagation();
      if (dropdownSelect === select) closeGlassDropdown(true);
      else dropdownOpen(select);
    } else if (dropdownSelect && !dropdownMenu().contains(e.target)) {
      closeGlassDropdown(false);
    }
  }, true);
  document.addEventListener("keydown", dropdownKey, true);
  window.addEventListener("resize", () => closeGlassDropdown(false));
  window.addEventListener("blur", () => closeGlassDropdown(false));
  document.addEventListener("scroll", (e) => {
    if (!dropdownMenu().contains(e.target)) closeGlassDropdown(false);
  }, true);
}
