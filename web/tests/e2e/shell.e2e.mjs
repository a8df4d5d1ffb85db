// The page's frame in Chromium against the real native side: the shell and its navigation, the
// first-run language choice, right-to-left Arabic, the three themes (screenshots kept in the folder
// BRIMVALE_ARTIFACTS names), and names from outside shown as text.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { PROFILE_SOURCE as SOURCE, fakeCoreBinary, recordBridge, scratchHome, sharedBrowser, startApplication } from "./served_page.mjs";

const NAVIGATION = ["概览", "配置", "订阅", "AI 代理", "自选节点", "路由", "规则", "连接", "日志", "诊断", "设置"];
const artifacts = process.env.BRIMVALE_ARTIFACTS ?? join(process.cwd(), "artifacts");

const browser = sharedBrowser(() => mkdirSync(artifacts, { recursive: true }));

// One application for one test, with its page open; `prepare` runs before the page loads.
async function withPage(options, body) {
  const home = scratchHome(options);
  const app = startApplication(home, options);
  const page = await browser.context.newPage();
  const sent = recordBridge(page);
  // A script error or a refusal of the policy shows as an error of the page or its console.
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  page.on("console", (message) => message.type() === "error" && failures.push(message.text()));
  try {
    await page.emulateMedia({ colorScheme: options.colorScheme ?? "dark" });
    const url = await app.url;
    await options.prepare?.(app, page);
    await page.goto(url);
    await body(page, sent);
    assert.deepEqual(failures, []);
  } finally {
    await page.close();
    await app.stop();
    home.remove();
  }
}

const shown = (page) => page.locator("#app").waitFor({ state: "visible" });

describe("the shell", () => {
  test("shows the navigation in order, the overview first and programs only as the overview", async () => {
    await withPage({ installLanguage: "zh-Hans" }, async (page) => {
      await shown(page);
      const items = page.locator(".nav-list .nav-item");
      assert.deepEqual(await items.allTextContents(), NAVIGATION);
      assert.deepEqual(await items.evaluateAll((all) => all.map((item) => item.title)), NAVIGATION);
      assert.equal(await page.locator(".nav-item[aria-current=page]").getAttribute("data-view"), "overview");
      assert.equal(await page.locator('.nav-item[data-view="programs"]').count(), 0);
      assert.equal(await page.locator("#programs-view").isHidden(), true);
      assert.equal(await page.locator("#programs-view").textContent(), "程序代理暂时停用；已保存的条目保持不变。");
      assert.deepEqual(await shownSections(page), ["overview-view"]);
      assert.equal(await page.locator("#page-title").textContent(), "概览");

      await page.locator('.nav-item[data-view="logs"]').click();
      assert.equal(await page.locator("#page-title").textContent(), "日志");
      assert.equal(await page.locator("html").getAttribute("data-view"), "logs");
      assert.deepEqual(await shownSections(page), ["logs-view"]);
    });
  });

  test("a pending first-run choice keeps the application hidden; English is saved and applied", async () => {
    await withPage({}, async (page, sent) => {
      const form = page.locator("#language-setup");
      await form.waitFor({ state: "visible" });
      assert.equal(await page.locator("#app").isHidden(), true);
      const options = await page.locator("#language-setup-select option").evaluateAll((all) => all.map((o) => o.value));
      assert.deepEqual(options, ["zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar", "system"]);
      await page.locator("#language-setup-select").selectOption("en");
      await page.locator("#language-setup-continue").click();
      await shown(page);
      assert.equal(await form.isHidden(), true);
      assert.equal(await page.locator("html").getAttribute("lang"), "en");
      assert.equal(await page.locator("html").getAttribute("dir"), "ltr");
      const saves = sent.filter((message) => message.command === "set_app_locale");
      assert.deepEqual(saves.map((message) => message.args), [{ preference: "en" }]);
      assert.equal(await page.locator("#settings-language").inputValue(), "en");
    });
  });

  test("Arabic turns the document right-to-left", async () => {
    await withPage({ installLanguage: "ar" }, async (page) => {
      await shown(page);
      assert.equal(await page.locator("html").getAttribute("dir"), "rtl");
      assert.equal(await page.locator("html").getAttribute("lang"), "ar");
    });
  });
});

describe("the themes", () => {
  test("system follows an emulated light scheme, and no data-theme gives the dark tokens", async () => {
    await withPage({ installLanguage: "zh-Hans", colorScheme: "light" }, async (page) => {
      await shown(page);
      const root = page.locator("html");
      assert.equal(await root.getAttribute("data-theme"), "light");
      assert.equal(await root.getAttribute("data-theme-preference"), "system");
      assert.equal(await page.locator('meta[name="theme-color"]').getAttribute("content"), "#f5f5f7");
      assert.equal(await token(page, "--bg"), "#e8edfa");
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
      await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
      assert.equal(await token(page, "--bg"), "#141925");
      assert.equal(await token(page, "--accent"), "#8eb6ff");
    });
  });

  test("the shell in each theme is kept as a screenshot", async () => {
    await withPage({ installLanguage: "zh-Hans" }, async (page) => {
      await shown(page);
      // No transition is caught half-way.
      await page.emulateMedia({ reducedMotion: "reduce" });
      for (const theme of ["light", "dark", "purple"]) {
        await page.evaluate((id) => (document.documentElement.dataset.theme = id), theme);
        await page.locator("#toast").evaluate((toast) => toast.classList.remove("is-visible"));
        await page.screenshot({ path: join(artifacts, `shell-${theme}.png`) });
      }
    });
  });
});

describe("names from outside", () => {
  const HOSTILE = "<img src=x onerror=alert(1)>";

  test("a profile named like markup is shown as text in the header", async () => {
    const dialogs = [];
    const options = {
      installLanguage: "zh-Hans",
      core: fakeCoreBinary(),
      async prepare(app, page) {
        // Pasted through the dispatcher, the profile is the active one at once.
        const created = await app.request("create_inline_profile", { displayName: HOSTILE, source: SOURCE });
        assert.equal(created.ok?.profile?.displayName, HOSTILE, JSON.stringify(created));
        page.on("dialog", (dialog) => {
          dialogs.push(dialog.message());
          return dialog.dismiss();
        });
      },
    };
    await withPage(options, async (page, sent) => {
      await shown(page);
      const header = page.locator("#application-profile-state");
      await page.waitForFunction(
        (name) => document.getElementById("application-profile-state")?.textContent === name,
        HOSTILE,
      );
      assert.ok(sent.some((message) => message.command === "get_active_profile"));
      assert.equal(await header.evaluate((element) => element.childElementCount), 0);
      assert.equal(await header.evaluate((element) => element.innerHTML), "&lt;img src=x onerror=alert(1)&gt;");
      // The brand icon is the page's only image, and nothing carries the handler.
      const images = page.locator("img");
      assert.deepEqual(await images.evaluateAll((all) => all.map((image) => image.closest(".brand") !== null)), [true]);
      assert.equal(await page.locator("[onerror]").count(), 0);
      assert.deepEqual(dialogs, []);
      assert.equal(await page.locator("#toast").textContent(), "");

      // A change of language leaves the name as it is: it is not a text of the page's.
      await page.locator('.nav-item[data-view="settings"]').click();
      await page.locator("#settings-language").selectOption("en");
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(await header.textContent(), HOSTILE);
      assert.equal(await header.evaluate((element) => element.childElementCount), 0);
    });
  });
});

// The view sections are empty until their views exist, so they are told apart by their class.
async function shownSections(page) {
  return page.locator("section.view-stack:not(.is-hidden)").evaluateAll((all) => all.map((section) => section.id));
}

async function token(page, name) {
  return page.evaluate((property) => getComputedStyle(document.documentElement).getPropertyValue(property).trim(), name);
}
