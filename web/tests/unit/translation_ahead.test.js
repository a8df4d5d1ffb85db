// The translation work the page does ahead or late rather than at each start: catalogs read a
// message at a time, the reverse index made by the build, the page's own texts given their ids by
// the build. Each gives what the whole work done at start gave.

import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { FluentBundle, FluentResource } from "@fluent/bundle";
import { describe, expect, test } from "vitest";
import { CatalogBundle } from "../../src/i18n/catalog_bundle.js";
import { CATALOGS } from "../../src/i18n/catalogs.js";
import { EMBEDDED_INDEX } from "../../src/i18n/embedded_index.js";
import { indexData } from "../../src/i18n/reverse_index.js";
import { TranslationRuntime } from "../../src/i18n/runtime.js";
import { withTextIds } from "../../tools/text_ids.mjs";

const locale = (language) => ({ preference: language, language, formatLocale: language, selectionPending: false });
const ARGS = Object.fromEntries(Array.from({ length: 8 }, (_, i) => [`p${i + 1}`, `值${i + 1}`]));
const LANGUAGE_IDS = Object.keys(CATALOGS);

function formatted(bundle, id) {
  const message = bundle.getMessage(id);
  if (!message?.value) return null;
  const errors = [];
  return [bundle.formatPattern(message.value, ARGS, errors), errors.length];
}

describe("a catalog read a message at a time", () => {
  test.each(LANGUAGE_IDS)("%s formats every message as the whole catalog's bundle does", (language) => {
    const whole = new FluentBundle(language, { useIsolating: true });
    expect(whole.addResource(new FluentResource(CATALOGS[language]))).toEqual([]);
    const lazy = CatalogBundle.of(language, CATALOGS[language]);
    const ids = new FluentResource(CATALOGS["zh-Hans"]).body.map((message) => message.id);
    for (const id of [...ids, "no-such-message"]) expect(formatted(lazy, id), id).toEqual(formatted(whole, id));
  });

  test("two readable entries of one id refuse the catalog; a broken one beside a good one does not", () => {
    expect(CatalogBundle.of("en", "a = One\nb = Two\na = Again\n")).toBeNull();
    const kept = CatalogBundle.of("en", "a = { $p1\nb = Two\na = Good { $p1 }\n");
    expect(formatted(kept, "a")).toEqual([`Good \u2068值1\u2069`, 0]);
    expect(formatted(kept, "b")).toEqual(["Two", 0]);
  });

  test("a message formats with the messages and terms it refers to, and a multi-line one whole", () => {
    const text = "-brand = Brimvale\nwelcome = Hello { -brand }, { other }\nother = friend\nlong =\n    first\n    second\n# a comment\nlast = end\n";
    const whole = new FluentBundle("en", { useIsolating: true });
    whole.addResource(new FluentResource(text));
    const lazy = CatalogBundle.of("en", text);
    for (const id of ["welcome", "long", "last"]) expect(formatted(lazy, id)).toEqual(formatted(whole, id));
    expect(formatted(lazy, "long")[0]).toBe("first\nsecond");
  });
});

describe("the reverse index made by the build", () => {
  test("is the index the catalog gives", () => {
    expect(JSON.parse(EMBEDDED_INDEX)).toEqual(indexData(CATALOGS["zh-Hans"]));
  });

  test("finds every source text, and texts with arguments, as the index made at the start did", () => {
    const ahead = new TranslationRuntime();
    const atStart = new TranslationRuntime({ index: null });
    expect(ahead.indexData).toBe(EMBEDDED_INDEX);
    const zh = new FluentResource(CATALOGS["zh-Hans"]).body.filter((message) => message.id.startsWith("ui-"));
    // Each message's text, and each message with variables filled with texts (one a page text).
    const texts = zh.map((message) => {
      const parts = typeof message.value === "string" ? [message.value] : (message.value ?? []);
      return parts
        .map((part, i) => (typeof part === "string" ? part : part.type === "str" ? part.value : i === 0 ? "刷新" : `节点${i}`))
        .join("");
    });
    for (const language of ["en", "ar", "ja"]) {
      ahead.applyLocale(locale(language));
      atStart.applyLocale(locale(language));
      for (const text of texts) expect(ahead.translateText(` ${text} `), text).toBe(atStart.translateText(` ${text} `));
    }
  });

  test("is not made while zh-Hans is current, also for a message with a Chinese argument", () => {
    const runtime = new TranslationRuntime({ index: null });
    const element = document.body.appendChild(document.createElement("p"));
    runtime.setMessage(element, "ui-fea405f9b01d14", "概览", { p1: "刷新" });
    runtime.setText(document.body.appendChild(document.createElement("p")), "正在刷新…");
    expect(runtime.translateText("规则 刷新 已保存")).toBe("规则 刷新 已保存");
    expect(runtime.index).toBeNull();
    runtime.applyLocale(locale("en"));
    expect(runtime.index).not.toBeNull();
  });
});

describe("the page's own texts with their ids", () => {
  const src = resolve(__dirname, "../../src");
  const modules = (folder) =>
    readdirSync(join(src, folder))
      .filter((name) => name.endsWith(".js"))
      .map((name) => join(src, folder, name));
  const exact = new Map(JSON.parse(EMBEDDED_INDEX).exact);

  test("a helper's call on a text a message holds becomes the helper's markup with the id; other calls stay", () => {
    const path = join(src, "views/example.js");
    const source = `import { attr, t } from "./markup.js";
const a = \`<p>\${t("规则管理")}</p><b \${attr("title", " 规则管理 ")}>\${t("DIRECT")}\${t("没有这句话")}\${t(name)}\${x.t("规则管理")}</b>\`;`;
    const { code, replaced } = withTextIds(path, source, exact);
    expect(replaced).toBe(2);
    const id = exact.get("规则管理");
    expect(code).toContain(`\${"<!--i18n:${id}-->规则管理<!---->"}`);
    expect(code).toContain(`\${"title=\\" 规则管理 \\" data-i18n-title=\\"${id}\\""}`);
    expect(code).toContain('t("DIRECT")');
    expect(code).toContain('t("没有这句话")');
    expect(code).toContain('x.t("规则管理")');
    expect(withTextIds(path, source.replace("./markup.js", "./other.js"), exact).replaced).toBe(0);
  });

  test("every call the build gives an id shows what it showed, in every language", async () => {
    const { t, attr } = await import("../../src/views/markup.js");
    const calls = [];
    for (const path of [...modules("views"), ...modules("frame")]) {
      const source = readFileSync(path, "utf8");
      const found = withTextIds(path, source, exact, () => readFileSync(join(src, "views/markup.js"), "utf8"));
      for (const match of found.code.matchAll(/"(?:<!--i18n:ui-|[a-z-]+=\\")(?:[^"\\]|\\.)*"/g)) calls.push(JSON.parse(match[0]));
      expect(found.replaced, path).toBe((found.code.match(/"(?:<!--i18n:ui-|[a-z-]+=\\")/g) ?? []).length);
    }
    expect(calls.length).toBeGreaterThan(300);
    // The markup each call wrote before: the helper's own output for the same text.
    const before = calls.map((written) => {
      const marker = /^<!--i18n:[^>]*-->([\s\S]*)$/.exec(written);
      if (marker) return t(new DOMParser().parseFromString(`<p>${marker[1]}</p>`, "text/html").body.textContent);
      const [, name, text] = /^([a-z-]+)="([^"]*)"/.exec(written);
      return attr(name, new DOMParser().parseFromString(`<p title="${text}"></p>`, "text/html").body.firstChild.title);
    });
    const shown = (runtime, markup) => {
      const host = document.createElement("div");
      host.innerHTML = markup.startsWith("<!--") ? `<p>${markup}</p>` : `<p ${markup}></p>`;
      runtime.scan(host);
      return host.firstChild.outerHTML.replace(/<!--[^>]*-->|data-i18n-[a-z-]+="[^"]*"/g, "");
    };
    for (const language of ["en", "ar", "ja", "zh-Hans"]) {
      const runtime = new TranslationRuntime();
      runtime.applyLocale(locale(language));
      calls.forEach((written, i) => expect(shown(runtime, written), written).toBe(shown(runtime, before[i])));
    }
  });
});
