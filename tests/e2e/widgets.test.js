// The glass dropdown and colour picker by keys and pointer, and the pages' content-
// security policy, in the real main page.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { startSession } = require("./fixture.js");

const menuOpen = (page) => page.$eval("#glass-dropdown-menu", (m) => !m.hidden);
const focusedItem = (page) => page.$eval("#glass-dropdown-menu", (m) => {
  const items = Array.from(m.querySelectorAll("[role=option]"));
  return items.findIndex((b) => b.classList.contains("focused"));
});

test("glass widgets", async (t) => {
  const session = await startSession();
  t.after(() => session.close());
  const page = await session.open();
  await page.click(".rail-btn[data-tab=settings]");
  await page.click(".settings-nav-btn[data-sec=quality]");
  await page.evaluate(() => {
    window.__changes = 0;
    document.getElementById("set-quality-mode").addEventListener("change", () => window.__changes++);
  });

  await t.test("keys open the list, move with wrap-around and choose; the same option changes nothing", async () => {
    await page.focus("#set-quality-mode");
    await page.keyboard.press("ArrowDown");
    assert.strictEqual(await menuOpen(page), true);
    assert.strictEqual(await focusedItem(page), 0);
    await page.keyboard.press("ArrowUp");
    assert.strictEqual(await focusedItem(page), 1, "up from the first wraps to the last");
    await page.keyboard.press("ArrowDown");
    assert.strictEqual(await focusedItem(page), 0, "down from the last wraps to the first");
    await page.keyboard.press("Enter");
    assert.strictEqual(await menuOpen(page), false);
    assert.strictEqual(await page.evaluate(() => window.__changes), 0);
    await page.keyboard.press("Space");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.strictEqual(await page.evaluate(() => window.__changes), 1);
    assert.strictEqual(await page.evaluate(() => state.qualityMode), "recording");
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), "set-quality-mode");
  });

  await t.test("the pointer opens and chooses; Escape closes", async () => {
    await page.click("#set-quality-mode");
    assert.strictEqual(await menuOpen(page), true);
    await page.click("#glass-dropdown-menu [role=option]:nth-child(1)");
    assert.strictEqual(await page.evaluate(() => state.qualityMode), "clips");
    await page.click("#set-quality-mode");
    await page.keyboard.press("Escape");
    assert.strictEqual(await menuOpen(page), false);
  });

  await t.test("near the bottom edge the list opens above", async () => {
    await page.evaluate(() => {
      const select = document.createElement("select");
      select.className = "glass-select";
      select.id = "probe-select";
      select.style.cssText = "position:fixed;left:40px;bottom:6px";
      for (let i = 0; i < 8; i++) select.add(new Option("Option " + i, String(i)));
      document.body.appendChild(select);
    });
    await page.click("#probe-select");
    const [menu, select] = await page.evaluate(() => [
      document.getElementById("glass-dropdown-menu").getBoundingClientRect().toJSON(),
      document.getElementById("probe-select").getBoundingClientRect().toJSON()]);
    assert.ok(await page.$eval("#glass-dropdown-menu", (m) => m.classList.contains("open-above")));
    assert.ok(menu.bottom <= select.top, "the list ends above the select");
    await page.keyboard.press("Escape");
  });

  await t.test("the colour picker takes the sixth hex digit, not the fifth", async () => {
    await page.evaluate(() => {
      const trigger = document.createElement("button");
      trigger.id = "probe-colour";
      trigger.textContent = "colour";
      trigger.style.cssText = "position:fixed;left:300px;top:300px";
      document.body.appendChild(trigger);
      window.__colours = [];
      openGlassColorPicker(trigger, "#112233", (c) => window.__colours.push(c));
    });
    await page.click("#glass-color-popover .gcp-hex", { clickCount: 3 });
    await page.keyboard.type("#abcde");
    assert.deepStrictEqual(await page.evaluate(() => window.__colours), []);
    await page.keyboard.type("F");
    assert.deepStrictEqual(await page.evaluate(() => window.__colours), ["#abcdef"]);
    await page.click("#glass-color-popover .gcp-swatch:nth-child(9)");
    assert.strictEqual(await page.evaluate(() => window.__colours.pop()), "#ef4444");
    await page.keyboard.press("Escape");
    assert.strictEqual(await page.$eval("#glass-color-popover", (p) => p.hidden), true);
  });

  await t.test("no page error", () => session.check(assert));

  await t.test("the page policy refuses inline scripts of others and framing of the app", async () => {
    const { headers } = await session.app.get("/w/main/index.html");
    const policy = headers["content-security-policy"];
    for (const part of ["script-src 'self' 'nonce-", "object-src 'none'", "frame-ancestors 'none'", "frame-src http: https: data:"])
      assert.ok(policy.includes(part), policy);
    assert.strictEqual(headers["cross-origin-resource-policy"], "same-origin");
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = 1";
      document.body.appendChild(s);
    });
    assert.strictEqual(await page.evaluate(() => window.__inline), undefined);
    assert.ok(session.errors.some((e) => e.includes("Content Security Policy")), session.errors.join("\n"));
    session.errors.length = 0;
  });
});
