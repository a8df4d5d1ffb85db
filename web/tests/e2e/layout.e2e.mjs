// The page at the window's own size (1180×780) and its minimum (900×640) in Chromium against the
// real native side and the fake core, with a 40-character profile name and a 400-character node
// name: every header button is the element at its own centre, nothing in a view is wider than its
// box, the YAML box is a dozen lines high and every dialog has its surface. A screenshot of each
// view at each size goes to BRIMVALE_ARTIFACTS when it is set.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fakeCoreBinary, freePort, layoutAtRest, ok, scratchHome, sharedBrowser, startApplication } from "./served_page.mjs";

const WAIT = { timeout: 60_000 };
const PROFILE_NAME = "Provider Subscription HK JP Tokyo Osaka!!";
const NODE_NAME = `HK ${"长名称节点".repeat(20)}${"n".repeat(297)}`;
const SOURCE = `mode: rule
proxies:
  - {name: "${NODE_NAME}", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "SS Tokyo", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: "Out", type: select, proxies: ["${NODE_NAME}", "SS Tokyo"]}
rules:
  - MATCH,Out
`;
const VIEWS = ["overview", "profiles", "subscriptions", "proxies", "manual", "routing", "rules", "connections", "logs", "diagnostics", "settings"];
const SIZES = [[1180, 780], [900, 640]];
const HEADER_BUTTONS = ["global-system-proxy", "global-tun", "global-domain-route", "global-refresh", "global-start", "global-stop"];

const browser = sharedBrowser();

// What the page shows at the current size: the header buttons not found at their own centre, and
// the boxes that something overflows.
const inspectLayout = (buttons) => {
  const covered = buttons.filter((id) => {
    const button = document.getElementById(id);
    const box = button.getBoundingClientRect();
    const found = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return !button.contains(found);
  });
  const section = document.querySelector(".view-stack:not(.is-hidden)");
  const overflowing = [...section.querySelectorAll(".panel, fieldset, .profile-row, .node-row, .proxy-card")]
    .filter((element) => element.offsetParent !== null && element.scrollWidth > element.clientWidth + 1)
    .map((element) => element.id || element.className);
  return { covered, overflowing, pageWide: document.documentElement.scrollWidth > window.innerWidth };
};

describe("the page at the window's sizes", () => {
  test("covers no header button, overflows no box, and gives the YAML box and the dialogs their room", async () => {
    const home = scratchHome({ installLanguage: "zh-Hans" });
    const app = startApplication(home, { core: fakeCoreBinary() });
    const page = await browser.context.newPage();
    const failures = [];
    page.on("pageerror", (error) => failures.push(error.message));
    const artifacts = process.env.BRIMVALE_ARTIFACTS;
    if (artifacts) mkdirSync(artifacts, { recursive: true });
    try {
      const url = await app.url;
      const settings = ok(await app.request("get_settings"));
      ok(await app.request("update_settings", { settings: { ...settings, mixedPort: await freePort(), controllerPort: await freePort() } }));
      ok(await app.request("create_inline_profile", { displayName: PROFILE_NAME, source: SOURCE }));
      ok(await app.request("proxy_control_action", { request: { action: "start" } }));
      await page.goto(url);
      await page.locator("#app").waitFor({ state: "visible" });
      await page.waitForFunction((name) => document.getElementById("application-profile-state")?.textContent === name, PROFILE_NAME, WAIT);
      assert.equal(await page.locator("#application-profile-state").getAttribute("title"), PROFILE_NAME);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        for (const view of VIEWS) {
          await page.locator(`.nav-item[data-view="${view}"]`).click();
          await page.locator(`#${view}-view`).waitFor({ state: "visible" });
          await layoutAtRest(page);
          const layout = await page.evaluate(inspectLayout, HEADER_BUTTONS);
          assert.deepEqual(layout, { covered: [], overflowing: [], pageWide: false }, `${view} at ${width}×${height}`);
          if (artifacts) await page.screenshot({ path: join(artifacts, `${view}-${width}x${height}.png`) });
        }
      }
      await page.locator('.nav-item[data-view="profiles"]').click();
      const box = await page.locator("#yaml-source").evaluate((element) => ({
        height: element.getBoundingClientRect().height,
        line: parseFloat(getComputedStyle(element).lineHeight),
        font: getComputedStyle(element).fontFamily,
        resize: getComputedStyle(element).resize,
        width: element.getBoundingClientRect().width,
        card: element.closest(".panel").clientWidth,
      }));
      assert.ok(box.height >= 12 * box.line, JSON.stringify(box));
      assert.match(box.font, /mono/i);
      assert.equal(box.resize, "vertical");
      assert.ok(box.width >= box.card - 2 * 24 - 2, JSON.stringify(box));

      // The add dialog is drawn on its own surface above the dimmed page.
      await page.locator('.nav-item[data-view="subscriptions"]').click();
      await page.locator("#subscriptions-add").click();
      const surface = await page.locator("#managed-subscription-panel").evaluate((dialog) => {
        const box = dialog.getBoundingClientRect();
        const found = document.elementFromPoint(box.x + 12, box.y + 12);
        return { background: getComputedStyle(dialog).backgroundColor, onTop: dialog.contains(found) };
      });
      assert.notEqual(surface.background, "rgba(0, 0, 0, 0)");
      assert.equal(surface.onTop, true);
      await page.keyboard.press("Escape");

      // In Arabic the main panel keeps its gap at the window's left edge; the core's version, the
      // running configuration's path and the profile's Latin name are left-to-right runs.
      ok(await app.request("set_app_locale", { preference: "ar" }));
      await page.reload();
      await page.locator("#app").waitFor({ state: "visible" });
      await page.waitForFunction(() => document.documentElement.dir === "rtl", null, WAIT);
      for (const view of ["overview", "settings"]) {
        await page.locator(`.nav-item[data-view="${view}"]`).click();
        await page.locator(`#${view}-view`).waitFor({ state: "visible" });
        const layout = await page.evaluate(inspectLayout, HEADER_BUTTONS);
        assert.deepEqual(layout, { covered: [], overflowing: [], pageWide: false }, `${view} in Arabic`);
      }
      const arabic = await page.evaluate(() => ({
        gap: document.querySelector(".main-content").getBoundingClientRect().left,
        runs: ["runtime-config", "runtime-version", "settings-core-version", "application-profile-state"].map((id) => getComputedStyle(document.getElementById(id)).direction),
      }));
      assert.ok(arabic.gap >= 8, JSON.stringify(arabic));
      // The profile's Latin name is cut at its end, in its own direction.
      assert.deepEqual(arabic.runs, ["ltr", "ltr", "ltr", "ltr"]);
      assert.deepEqual(failures, []);
    } finally {
      await page.close();
      await app.stop();
      home.remove();
    }
  });
});
