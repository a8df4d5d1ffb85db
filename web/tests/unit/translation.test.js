import { beforeEach, describe, expect, test, vi } from "vitest";
import { TranslationRuntime, DEFAULT_LOCALE, translation } from "../../src/i18n/runtime.js";
import { LANGUAGES } from "../../src/i18n/languages.js";

const CATALOGS = {
  "zh-Hans": `
ui-00000000000001 = 正在刷新…
ui-00000000000002 = { $p1 }；当前草稿已保留。
ui-00000000000003 = 规则 { $p1 } 已保存
ui-00000000000004 = { $p1 } 已保存
ui-00000000000005 = { $p1 }已{ $p2 }
ui-00000000000006 = 节点 { $p1 } 已保存
ui-00000000000007 = 规则管理
ui-00000000000008 = 只有中文
ui-00000000000009 = { $p1 }
ui-0000000000000a = 需要{ "“" }引号{ "”" }
language-system = 跟随系统
`,
  en: `
ui-00000000000001 = Refreshing…
ui-00000000000002 = { $p1 }; the draft was kept.
ui-00000000000003 = Rule { $p1 } saved
ui-00000000000004 = { $p1 } saved
ui-00000000000005 = { $p1 } was { $p2 }
ui-00000000000006 = Node { $p1 } saved
ui-00000000000007 = Rules
ui-00000000000009 = { $p1 }
ui-0000000000000a = Needs quotes
language-system = Follow system
`,
  ja: `
ui-00000000000001 = 更新中…
ui-00000000000003 = ルール { $missing } を保存しました
ui-00000000000007 = ルール管理
language-system = システムに従う
`,
  ar: `
ui-00000000000007 = إدارة القواعد
`,
  fr: `
ui-00000000000007 = Règles
ui-00000000000007 = Règles encore
`,
};

const FSI = "\u2068";
const PDI = "\u2069";
const locale = (language) => ({ preference: language, language, formatLocale: language, selectionPending: false });

let runtime;
beforeEach(() => {
  document.documentElement.removeAttribute("lang");
  document.documentElement.removeAttribute("dir");
  document.body.innerHTML = '<div id="app"></div>';
  runtime = new TranslationRuntime({ catalogs: CATALOGS });
});

const app = () => document.getElementById("app");
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("translateText", () => {
  test("with zh-Hans current nothing is looked up, also texts with an explicit id", () => {
    expect(runtime.translateText("规则管理")).toBe("规则管理");
    expect(runtime.translateText("规则管理", "ui-00000000000007")).toBe("规则管理");
    expect(runtime.index).toBeNull();
  });

  test("keeps the white space around the source sentence", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("  正在刷新…\n")).toBe("  Refreshing…\n");
  });

  test("a text after an error text is found by its pattern; the error text stays as it came", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("保存失败：磁盘已满；当前草稿已保留。")).toBe(`${FSI}保存失败：磁盘已满${PDI}; the draft was kept.`);
  });

  test("a value that is itself one of the page's texts is shown translated inside the sentence; other values stay", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("规则管理；当前草稿已保留。")).toBe(`${FSI}Rules${PDI}; the draft was kept.`);
    expect(runtime.translateText("我的配置；当前草稿已保留。")).toBe(`${FSI}我的配置${PDI}; the draft was kept.`);
    const element = document.createElement("p");
    runtime.setMessage(element, "ui-00000000000002", "规则管理；当前草稿已保留。", { p1: "规则管理" });
    expect(element.textContent).toBe(`${FSI}Rules${PDI}; the draft was kept.`);
  });

  test("of two matching patterns the one with more literal characters wins; equal counts keep catalog order", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("规则 A 已保存")).toBe(`Rule ${FSI}A${PDI} saved`);
    expect(runtime.translateText("节点 B 已保存")).toBe(`Node ${FSI}B${PDI} saved`);
    expect(runtime.translateText("X 已保存")).toBe(`${FSI}X${PDI} saved`);
    const ids = runtime.index.patterns.map((entry) => entry.id);
    expect(ids.indexOf("ui-00000000000003")).toBeLessThan(ids.indexOf("ui-00000000000006"));
    expect(ids).not.toContain("ui-00000000000009");
  });

  test("captures the variables lazily from left to right", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("甲已乙已丙")).toBe(`${FSI}甲${PDI} was ${FSI}乙已丙${PDI}`);
  });

  test("string literals count as text of the exact index", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("需要“引号”")).toBe("Needs quotes");
  });

  test("falls back to English, then to the source", () => {
    runtime.applyLocale(locale("ja"));
    expect(runtime.translateText("规则管理")).toBe("ルール管理");
    expect(runtime.translateText("X 已保存")).toBe(`${FSI}X${PDI} saved`);
    expect(runtime.translateText("只有中文")).toBe("只有中文");
    expect(runtime.translateText("没有的句子")).toBe("没有的句子");
    expect(runtime.translateText("DIRECT")).toBe("DIRECT");
  });

  test("a message that fails in the current language is shown in English", () => {
    runtime.applyLocale(locale("ja"));
    expect(runtime.translateText("规则 A 已保存")).toBe(`Rule ${FSI}A${PDI} saved`);
  });

  test("an explicit id whose pattern does not match gives the text unchanged", () => {
    runtime.applyLocale(locale("en"));
    expect(runtime.translateText("别的句子", "ui-00000000000003")).toBe("别的句子");
    expect(runtime.translateText("跟随系统", "language-system")).toBe("Follow system");
  });

  test("caches lookups of texts under 1500 characters, 2048 at most", () => {
    runtime.applyLocale(locale("en"));
    const long = `${"长".repeat(1499)}；当前草稿已保留。`;
    expect(runtime.translateText(long)).toContain("the draft was kept.");
    expect(runtime.lookups.has(long)).toBe(false);
    for (let i = 0; i < 2048; i += 1) runtime.translateText(`文本${i}`);
    expect(runtime.lookups.size).toBe(2048);
    runtime.translateText("文本2048");
    expect(runtime.lookups.size).toBe(1);
  });
});

describe("applyLocale", () => {
  test("sets the document's language and direction", () => {
    runtime.applyLocale(locale("ar"));
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    runtime.applyLocale(locale("en"));
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });

  test.each([
    ["a language outside the table", "xx"],
    ["a catalog that is missing", "de"],
    ["a catalog whose ids clash", "fr"],
  ])("refuses %s and changes nothing", (_, language) => {
    runtime.applyLocale(locale("en"));
    expect(() => runtime.applyLocale(locale(language))).toThrow("Invalid application locale");
    expect(runtime.language).toBe("en");
  });

  test("re-renders texts, messages, live texts, attributes and lines registered under another language", () => {
    app().innerHTML = `<p id="t"></p><p id="m"></p><p id="l"></p><button id="a"></button><p id="gone"></p>`;
    runtime.applyLocale(locale("en"));
    const el = (id) => document.getElementById(id);
    runtime.setText(el("t"), "正在刷新…");
    runtime.setMessage(el("m"), "language-system", "跟随系统");
    let calls = 0;
    runtime.setLiveText(el("l"), () => `${runtime.currentFormatLocale()}:${++calls}`);
    runtime.setTranslatedAttribute(el("a"), "title", "规则管理");
    runtime.setTranslatedLines(el("a"), "data-state-texts", ["正在刷新…", "规则管理"]);
    runtime.setText(el("gone"), "规则管理");
    const gone = el("gone");
    gone.remove();
    expect([el("t").textContent, el("m").textContent, el("l").textContent, el("a").title]).toEqual(["Refreshing…", "Follow system", "en:1", "Rules"]);
    expect(el("a").dataset.stateTexts).toBe("Refreshing…\nRules");
    runtime.applyLocale(locale("ja"));
    expect([el("t").textContent, el("m").textContent, el("l").textContent, el("a").title]).toEqual(["更新中…", "システムに従う", "ja:2", "ルール管理"]);
    expect(el("a").dataset.stateTexts).toBe("更新中…\nルール管理");
    expect(gone.textContent).toBe("Rules");
    expect(runtime.textEntries.has(gone)).toBe(false);
  });
});

describe("Japanese on an engine that breaks inside words", () => {
  test("a translated text's katakana words are joined, attributes are not, and another language writes the text anew", () => {
    vi.stubGlobal("CSS", { supports: (property, value) => !(property === "word-break" && value === "auto-phrase") });
    try {
      app().innerHTML = `<p id="t"></p><p id="m"></p><button id="a"></button>`;
      const el = (id) => document.getElementById(id);
      const joined = (text) => [...text].join("\u2060");
      runtime.applyLocale(locale("ja"));
      runtime.setText(el("t"), "规则管理");
      runtime.setMessage(el("m"), "language-system", "跟随系统");
      runtime.setTranslatedAttribute(el("a"), "title", "规则管理");
      // Lines that hold the room of texts the page writes are written as those texts are.
      runtime.setTranslatedLines(el("a"), "data-state-texts", ["规则管理"]);
      expect([el("t").textContent, el("m").textContent, el("a").title]).toEqual([`${joined("ルール")}管理`, `${joined("システム")}に従う`, "ルール管理"]);
      expect(el("a").dataset.stateTexts).toBe(`${joined("ルール")}管理`);
      expect(runtime.sourceText(el("t"))).toBe("规则管理");
      runtime.applyLocale(locale("en"));
      expect([el("t").textContent, el("m").textContent]).toEqual(["Rules", "Follow system"]);
      runtime.applyLocale(locale("ja"));
      expect(el("t").textContent).toBe(`${joined("ルール")}管理`);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("setText and its siblings", () => {
  test("a text without Chinese removes the earlier registration and shows as it is", () => {
    runtime.applyLocale(locale("en"));
    const element = document.createElement("span");
    app().append(element);
    runtime.setText(element, "规则管理");
    expect(element.textContent).toBe("Rules");
    runtime.setText(element, "DIRECT");
    expect(runtime.textEntries.has(element)).toBe(false);
    runtime.setText(element, 42);
    expect(element.textContent).toBe("42");
    runtime.setText(element, null);
    expect(element.textContent).toBe("");
    runtime.applyLocale(locale("ja"));
    expect(element.textContent).toBe("");
  });

  test("Han characters outside U+3400 to U+9FFF are shown untranslated", () => {
    runtime.applyLocale(locale("en"));
    const element = document.createElement("span");
    runtime.setText(element, "\u{20000}");
    expect(runtime.textEntries.has(element)).toBe(false);
  });

  test("setTextOr shows the literal when there is one, and sourceText gives the registered source", () => {
    runtime.applyLocale(locale("en"));
    const element = document.createElement("span");
    runtime.setTextOr(element, "", "规则管理");
    expect(element.textContent).toBe("Rules");
    expect(runtime.sourceText(element)).toBe("规则管理");
    runtime.setTextOr(element, "我的订阅 <b>", "规则管理");
    expect(element.textContent).toBe("我的订阅 <b>");
    expect(runtime.sourceText(element)).toBe("我的订阅 <b>");
  });

  test("setMessage shows the fallback when no language formats the message", () => {
    const element = document.createElement("span");
    runtime.setMessage(element, "language-missing", "未能保存语言，请重试。");
    expect(element.textContent).toBe("未能保存语言，请重试。");
  });
});

describe("observeTranslations", () => {
  beforeEach(() => runtime.applyLocale(locale("en")));

  test("translates the markers of markup written before and after it starts", async () => {
    app().innerHTML = `<p><!--i18n:-->规则管理</p><p><!--i18n:language-system-->跟随系统</p>`;
    const stop = runtime.observeTranslations(app());
    expect(app().textContent).toBe("RulesFollow system");
    app().insertAdjacentHTML("beforeend", `<button title="规则管理" data-i18n-title="" aria-label="正在刷新…" data-i18n-aria-label="ui-00000000000001"><span data-i18n-text="ui-00000000000007">规则管理</span></button><p><!--i18n:-->DIRECT</p>`);
    await settle();
    const button = app().querySelector("button");
    expect(button.title).toBe("Rules");
    expect(button.getAttribute("aria-label")).toBe("Refreshing…");
    expect(button.textContent).toBe("Rules");
    expect(app().lastElementChild.textContent).toBe("DIRECT");
    stop();
  });

  test("a live element's new text is translated; the runtime's own rewrite starts no second pass", async () => {
    app().innerHTML = `<p id="live" data-i18n-live>规则管理</p>`;
    runtime.observeTranslations(app());
    const live = document.getElementById("live");
    expect(live.textContent).toBe("Rules");
    live.textContent = "正在刷新…";
    await settle();
    expect(live.textContent).toBe("Refreshing…");
    expect(runtime.sourceText(live)).toBe("正在刷新…");
    await settle();
    expect(runtime.sourceText(live)).toBe("正在刷新…");
  });

  test("a text behind a marker that the page rewrites is translated again", async () => {
    app().innerHTML = `<p><!--i18n:-->规则管理</p>`;
    runtime.observeTranslations(app());
    app().querySelector("p").lastChild.data = "正在刷新…";
    await settle();
    expect(app().textContent).toBe("Refreshing…");
  });

  test("a marked attribute a re-render writes back in the source language is translated again, in the next language too", async () => {
    app().innerHTML = `<button aria-label="规则 1 已保存" data-i18n-aria-label="">↑</button>`;
    runtime.observeTranslations(app());
    const button = app().querySelector("button");
    expect(button.getAttribute("aria-label")).toBe(`Rule ${FSI}1${PDI} saved`);
    // What a morph of the same markup does: the element stays, its attribute takes the markup's text.
    button.setAttribute("aria-label", "规则 2 已保存");
    await settle();
    expect(button.getAttribute("aria-label")).toBe(`Rule ${FSI}2${PDI} saved`);
    runtime.applyLocale(locale("zh-Hans"));
    expect(button.getAttribute("aria-label")).toBe("规则 2 已保存");
    runtime.applyLocale(locale("en"));
    await settle();
    expect(button.getAttribute("aria-label")).toBe(`Rule ${FSI}2${PDI} saved`);
  });

  test("the source of a marked text is the source of the element holding it", () => {
    app().innerHTML = `<button id="b"><!--i18n:-->正在刷新…</button>`;
    runtime.observeTranslations(app());
    const button = document.getElementById("b");
    expect(button.textContent).toBe("Refreshing…");
    expect(runtime.sourceText(button)).toBe("正在刷新…");
  });

  test("removed nodes leave the registries", async () => {
    app().innerHTML = `<p id="x"><!--i18n:-->规则管理</p>`;
    runtime.observeTranslations(app());
    expect(runtime.textEntries.size).toBe(1);
    document.getElementById("x").remove();
    await settle();
    expect(runtime.textEntries.size).toBe(0);
  });
});

describe("the language list", () => {
  test("holds the eleven languages in table order under their own names", () => {
    const select = document.createElement("select");
    select.innerHTML = runtime.languageOptionsHtml();
    const options = [...select.options].map((o) => [o.value, o.lang, o.dir, o.textContent]);
    expect(options).toEqual(LANGUAGES.map((l) => [l.id, l.id, l.direction, l.name]));
    expect(options.map((o) => o[0])).toEqual(["zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"]);
  });

  test("every shipped catalog makes its language current and translates the texts it holds", () => {
    for (const { id } of LANGUAGES) expect(() => translation.applyLocale(locale(id))).not.toThrow();
    translation.applyLocale(locale("en"));
    expect(translation.translateText(" 退出 ")).toBe(" Quit ");
    expect(translation.translateText("停止 Mihomo")).toBe("Stop Mihomo");
    translation.applyLocale(DEFAULT_LOCALE);
  });
});
