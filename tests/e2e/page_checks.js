// Checks the page tests make of what a user sees and what assistive technology reads:
// the average colour of a region of the rendered page (its screenshot decoded by the
// browser itself), and the page's controls that have no accessible name (Chromium's own
// accessibility tree over the DevTools protocol). One test's thread.
"use strict";

// Roles a user operates; each needs a name. Groups are listed too: a group given a role
// must say what it groups.
const CONTROL_ROLES = new Set(["button", "checkbox", "combobox", "listbox", "menuitem", "menuitemcheckbox",
  "option", "radio", "radiogroup", "searchbox", "slider", "spinbutton", "switch", "tab", "textbox", "link", "group"]);

// The page's unnamed controls, as "role tag#id.class" texts. With `revealAll`, every
// section and hidden part of the page is shown first, so controls of closed tabs and
// popovers are scanned too (the page is left in that state).
async function unnamedControls(page, revealAll = true) {
  if (revealAll) {
    await page.evaluate(() => {
      document.querySelectorAll(".tab-section, .settings-sec").forEach((s) => s.classList.add("active"));
      document.querySelectorAll("[hidden]").forEach((el) => { el.hidden = false; });
    });
  }
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const found = [];
    for (const node of nodes) {
      const role = node.role && node.role.value;
      if (node.ignored || !CONTROL_ROLES.has(role)) continue;
      if (String((node.name && node.name.value) || "").trim()) continue;
      let what = role;
      if (node.backendDOMNodeId) {
        const { node: dom } = await cdp.send("DOM.describeNode", { backendNodeId: node.backendDOMNodeId });
        const attrs = {};
        for (let i = 0; i + 1 < (dom.attributes || []).length; i += 2) attrs[dom.attributes[i]] = dom.attributes[i + 1];
        what += " " + dom.localName + (attrs.id ? "#" + attrs.id : "") + (attrs.class ? "." + attrs.class.split(" ").join(".") : "");
      }
      found.push(what);
    }
    return found;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// The names of the page's groups (role "group"), in document order.
async function groupNames(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    return nodes.filter((n) => !n.ignored && n.role && n.role.value === "group")
      .map((n) => String((n.name && n.name.value) || ""));
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// The average colour [r, g, b] (0-255) of a region of what the page shows now.
async function averageColour(page, clip) {
  const png = await page.screenshot({ clip });
  const reader = await page.context().newPage();
  try {
    return await reader.evaluate(async (base64) => {
      const image = new Image();
      image.src = "data:image/png;base64," + base64;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const data = context.getImageData(0, 0, image.width, image.height).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += data[i + c];
      const n = data.length / 4;
      return sum.map((s) => Math.round(s / n));
    }, png.toString("base64"));
  } finally {
    await reader.close();
  }
}

// Notes every toast added to the page from now on (window.__toastLog), however soon it goes:
// a toast shows for 3 s, which looks from outside can miss on a busy machine. A second call
// starts the log afresh.
const watchToasts = (page) => page.evaluate(() => {
  window.__toastLog = [];
  if (window.__toastWatch) return;
  window.__toastWatch = new MutationObserver((changes) =>
    changes.forEach((c) => c.addedNodes.forEach((n) => window.__toastLog.push(n.textContent))));
  window.__toastWatch.observe(document.getElementById("toast-area"), { childList: true });
});

module.exports = { unnamedControls, groupNames, averageColour, watchToasts };
