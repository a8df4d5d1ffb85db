// The page in every language, in Chromium against the real native side: after the first-run choice
// of English and after each switch in the settings, the shell and every view hold no Chinese text
// but the language list's own names; Japanese and Traditional Chinese show their catalogs' wording.
// A screenshot per language is kept in the folder BRIMVALE_ARTIFACTS names.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { FluentBundle, FluentResource } from "@fluent/bundle";
import { scratchHome, sharedBrowser, startApplication } from "./served_page.mjs";
import { chineseLeft, switchLanguage } from "./page_texts.mjs";
import { VIEWS as VIEW_LABELS } from "../../src/frame/views.js";
import { hashId } from "../../tools/catalog/catalog_file.mjs";

const artifacts = process.env.BRIMVALE_ARTIFACTS ?? join(process.cwd(), "artifacts");
const VIEWS = ["overview", "profiles", "subscriptions", "proxies", "manual", "routing", "rules", "connections", "logs", "diagnostics", "settings"];

const browser = sharedBrowser(() => mkdirSync(artifacts, { recursive: true }));

function catalogMessage(language, id) {
  const bundle = new FluentBundle(language, { useIsolating: false });
  bundle.addResource(new FluentResource(readFileSync(join(process.cwd(), "locales", `${language}.ftl`), "utf8")));
  return bundle.formatPattern(bundle.getMessage(id).value);
}

// Visits every view; returns the Chinese texts met on the way.
async function visitViews(page) {
  const left = new Set();
  for (const view of VIEWS) {
    await page.locator(`.nav-item[data-view="${view}"]`).click();
    await page.waitForFunction((id) => document.documentElement.dataset.view === id || (id === "overview" && !document.documentElement.dataset.view), view);
    for (const text of await chineseLeft(page)) left.add(`${view}: ${text}`);
  }
  return [...left];
}

test("English from the first-run form, then every language from the settings", async () => {
  const home = scratchHome();
  const app = startApplication(home);
  const page = await browser.context.newPage();
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  try {
    await page.emulateMedia({ colorScheme: "dark", reducedMotion: "reduce" });
    await page.goto(await app.url);
    await page.locator("#language-setup").waitFor({ state: "visible" });
    await page.locator("#language-setup-select").selectOption("en");
    await page.locator("#language-setup-continue").click();
    await page.locator("#app").waitFor({ state: "visible" });
    assert.equal(await page.locator("html").getAttribute("lang"), "en");
    assert.deepEqual(await visitViews(page), [], "English");
    await page.locator('.nav-item[data-view="overview"]').click();
    await page.screenshot({ path: join(artifacts, "language-en.png") });

    for (const language of ["de", "ar", "ko", "fr", "es", "pt-BR", "ru"]) {
      await switchLanguage(page, language);
      assert.equal(await page.locator("html").getAttribute("dir"), language === "ar" ? "rtl" : "ltr", language);
      assert.deepEqual(await visitViews(page), [], language);
      await page.locator('.nav-item[data-view="overview"]').click();
      await page.screenshot({ path: join(artifacts, `language-${language}.png`) });
    }

    // Their own wording: the catalog's, not the Simplified Chinese source.
    for (const language of ["ja", "zh-Hant"]) {
      await switchLanguage(page, language);
      assert.equal(await page.locator("html").getAttribute("dir"), "ltr");
      const labels = await page.locator(".nav-list .nav-item .nav-label").allTextContents();
      const shownViews = VIEW_LABELS.filter((view) => view.id !== "programs");
      assert.deepEqual(labels, shownViews.map((view) => catalogMessage(language, view.messageId)), language);
      const heading = await page.locator("#language-heading").textContent();
      assert.equal(heading, catalogMessage(language, "language-heading"), language);
      assert.notEqual(heading, catalogMessage("zh-Hans", "language-heading"), language);
      const notice = "程序代理暂时停用；已保存的条目保持不变。";
      assert.equal(await page.locator("#programs-view").textContent(), catalogMessage(language, hashId(notice)), language);
      assert.notEqual(catalogMessage(language, hashId(notice)), notice, language);
      await page.locator('.nav-item[data-view="overview"]').click();
      await page.screenshot({ path: join(artifacts, `language-${language}.png`) });
    }
    assert.deepEqual(failures, []);
  } finally {
    await page.close();
    await app.stop();
    home.remove();
  }
});
