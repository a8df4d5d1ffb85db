// What a language check reads of the page: its texts, the Chinese left among them, and the switch
// of the language in the settings.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { FluentBundle, FluentResource } from "@fluent/bundle";
import { hashId } from "../../tools/catalog/catalog_file.mjs";

// A Chinese text of the page as the catalog of `language` words it (a text without variables).
export function catalogMessage(language, text) {
  const bundle = new FluentBundle(language, { useIsolating: false });
  bundle.addResource(new FluentResource(readFileSync(join(process.cwd(), "locales", `${language}.ftl`), "utf8")));
  return bundle.formatPattern(bundle.getMessage(hashId(text)).value);
}

// Shown as they are in every language: the language list's own names and the AI group's name.
export const KEPT = ["简体中文", "繁體中文", "日本語", "🤖 OpenAI 自动灾备"];
const HAN = /\p{Script=Han}/u;

// Every text of the application element, hidden ones too, and its translated attributes; the log
// list's rows among them, whose sources and messages are shown in the page's language.
export const pageTexts = (page, root = "#app") =>
  page.locator(root).evaluate((app) => {
    const texts = [];
    const walker = document.createTreeWalker(app, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.data.trim()) texts.push(node.data.trim());
    }
    for (const element of app.querySelectorAll("*")) {
      for (const name of ["title", "aria-label", "aria-description", "placeholder", "alt"]) {
        const value = element.getAttribute(name);
        if (value?.trim()) texts.push(value.trim());
      }
    }
    return texts;
  });

// The texts holding Chinese once the kept names and `userData` (names the user gave) are taken out,
// in the application element or in the part of it `root` selects, which holds at least `least` texts.
export async function chineseLeft(page, userData = [], { root = "#app", least = 40 } = {}) {
  const texts = await pageTexts(page, root);
  assert.ok(texts.length > least, `only ${texts.length} texts`);
  const kept = [...KEPT, ...userData];
  return texts.filter((text) => HAN.test(kept.reduce((rest, name) => rest.replaceAll(name, ""), text)));
}

// Chooses the language in the settings list and waits until the page has taken it.
export async function switchLanguage(page, language) {
  await page.locator('.nav-item[data-view="settings"]').click();
  await page.locator("#settings-language").selectOption(language);
  await page.waitForFunction(
    (id) => document.documentElement.lang === id && !document.getElementById("settings-language").disabled,
    language,
    { timeout: 60_000 },
  );
}
