// Shows the page's Simplified Chinese texts in the user's language. A text with a message id is
// formatted from the catalogs; a text without one is found among the zh-Hans messages, first
// exactly and then against the messages with variables. Every node written here is remembered, so
// a language switch re-renders it in place, and the application element is watched so markup
// written later is translated once it is added.
//
// Nothing is read before it is needed: a catalog's message is parsed when it is first formatted,
// and the reverse index of the zh-Hans messages is made on the first lookup in another language
// (from the data the page's build made of the embedded catalog, else from the catalog itself).

import { CatalogBundle } from "./catalog_bundle.js";
import { CATALOGS } from "./catalogs.js";
import { EMBEDDED_INDEX } from "./embedded_index.js";
import { LANGUAGES, SOURCE_LANGUAGE, findLanguage } from "./languages.js";
import { escapeRegExp, indexData, reverseIndexOf } from "./reverse_index.js";
import { escapeHtml } from "../frame/escape.js";

export const DEFAULT_LOCALE = Object.freeze({
  preference: "zh-Hans",
  language: "zh-Hans",
  formatLocale: "zh-CN",
  selectionPending: false,
});
export const INVALID_LOCALE_TEXT = "Invalid application locale";
export const TRANSLATED_ATTRIBUTES = ["title", "aria-label", "aria-description", "placeholder", "alt", "value"];

const LOOKUP_CACHE_LIMIT = 2048;
const LOOKUP_TEXT_LIMIT = 1500;
const HAN = /\p{Script=Han}/u;
const SET_TEXT_HAN = /[\u3400-\u9fff]/;
const I18N_COMMENT = "i18n:";
// Japanese lines break between any two characters. Where the engine cannot keep a phrase whole
// (no `word-break: auto-phrase`), each katakana word of a translated text (a loan word such as
// "アップロード") is joined so that a line never splits it; a card still breaks one that cannot fit a
// line of its own.
const KATAKANA_WORD = /[\u30A1-\u30FA\u30FC]{2,}/gu;
const WORD_JOINER = "\u2060";
// A failure's native text is its kind's prefix and the failure's own text. Failures of several
// tries (every update source's) are such texts joined by "；": each is translated as a text of its own.
const KIND_PREFIXES = [
  ["输入错误: ", "ui-0ba4f008f01d03"], ["资源不存在: ", "ui-8c1aa9b302ffcf"], ["状态冲突: ", "ui-be278b5c00c1cc"],
  ["文件操作失败: ", "ui-113d4fd33712f8"], ["订阅请求失败: ", "ui-3d56a19a5587ec"], ["应用更新失败: ", "ui-d8f2ee331544a2"],
  ["配置处理失败: ", "ui-b857d2e7b416d4"], ["Mihomo 运行失败: ", "ui-ac1e2abb0c0aa1"], ["网络预检失败: ", "ui-ceb2b78fd5e364"],
  ["系统网络设置失败: ", "ui-d5cdbdea14134b"], ["TUN 网卡就绪检查: ", "ui-4b535103e64adb"], ["TUN 路由接管检查: ", "ui-1da3e4283242ee"],
  ["TUN DNS 解析检查: ", "ui-40305615b502e6"], ["TUN 外网连通性检查: ", "ui-7bd7e888e6b4a1"], ["TUN 启动已取消: ", "ui-c6de3b17a24e44"],
];
const JOINED_FAILURES = new RegExp(`；(?=(?:${KIND_PREFIXES.map(([prefix]) => escapeRegExp(prefix)).join("|")}))`);
const JOINED_FAILURES_MESSAGE = "failures-joined";
const DESCRIBED_MESSAGE = "error-described";
const REDACTION_MARKS = ["[地址已隐藏]", "[凭据已隐藏]", "[本地路径已隐藏]"];
// Lines that wrap a native text inside a text of the page's own: the named values are native texts
// (a task's or a route's message, a failure) and are translated as texts of their own, exactly or by
// pattern, so one with values of its own reads in the page's language too. Other values (names of
// nodes, groups and profiles) are shown in another language only when they are a whole message.
const NATIVE_TEXT_VALUES = new Map([
  ["ui-f5e7f6b2ad8c7a", ["p2"]], // TUN 启动未完成：阶段={ $p1 }；{ $p2 }
  ["ui-9a7f447e701749", ["p1"]], // { $p1 } · { $p2 } · { $p3 } 秒
  ["ui-9cbca0624f3390", ["p1"]], // { $p1 } · 第 { $p2 } 次请求
  ["ui-059c63ec09ff21", ["p1"]], // { $p1 }；点击关闭路由配置。…
  ["ui-f054af7ac87d6d", ["p1"]], // { $p1 }；点击启用路由配置。…
  ["ui-3bb6df4c876ae1", ["p1"]], // { $p1 } 点击前往设置。
  ["ui-88d0b88ff31c52", ["p1"]], // 已启用 · { $p1 }
  ["ui-3a1ab85cd00371", ["p1"]], // 已关闭 · { $p1 }
  ["ui-551e20be595e7f", ["p1"]], // { $p1 } 本次未切换网络模式。
  ["ui-7d2aab5be8bba1", ["p1"]], // { $p1 } 本次尚未切换网络模式。
  ["ui-2d57226c4aacc9", ["p2"]], // { $p1 }：{ $p2 } 记忆的代理状态：{ $p3 }。
  ["ui-ad6e7b0887efa4", ["p1"]], // { $p1 } 记忆的代理状态：{ $p2 }。
  ["ui-751bfb9d906e1d", ["p1"]], // { $p1 } · 已完成 … · 暂未测得 { $p7 }
  ["ui-a576a0c9e825ce", ["p1"]], // { $p1 } · 已完成 … · 未测试 { $p8 }
  ["ui-4216df404df801", ["p1"]], // { $p1 } 路径：{ $p2 }；已请求 { $p3 } 次，耗时 { $p4 } 秒。
  ["ui-750c144677db42", ["p1"]], // … 服务商建议等待 { $p5 } 秒后再试。
  ["ui-e4db21e7eff10d", ["p2"]], // { $p1 } 更新清单读取或验证未完成，请稍后重试：{ $p2 }
  ["ui-885d4627898a7e", ["p1"]], // GitHub 发行查询未完成：{ $p1 }
  ...KIND_PREFIXES.map(([, id]) => [id, ["p1"]]),
]);

const breaksPhrases = () => typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("word-break", "auto-phrase");

export class TranslationRuntime {
  // `index` is the reverse index's data as JSON text (see reverse_index.js) when it was made ahead
  // from `catalogs`.
  constructor({ catalogs = CATALOGS, index = catalogs === CATALOGS ? EMBEDDED_INDEX : null, root = () => document.documentElement } = {}) {
    this.catalogs = catalogs;
    this.indexData = index;
    this.documentRoot = root;
    this.locale = { ...DEFAULT_LOCALE };
    this.bundles = new Map();
    this.index = null;
    this.lookups = new Map();
    this.textEntries = new Map();
    this.messageEntries = new Map();
    this.liveEntries = new Map();
    this.attributeEntries = new Map();
    this.lineEntries = new Map();
    this.phrases = undefined;
  }

  get language() {
    return this.locale.language;
  }

  currentFormatLocale() {
    return this.locale.formatLocale;
  }

  // A language whose catalog is missing or clashes has no bundle; that is not remembered.
  bundle(language) {
    if (this.bundles.has(language)) return this.bundles.get(language);
    const text = this.catalogs[language];
    if (typeof text !== "string") return null;
    const bundle = CatalogBundle.of(language, text);
    if (!bundle) return null;
    this.bundles.set(language, bundle);
    return bundle;
  }

  formatMessage(id, args) {
    const chain = [...new Set([this.locale.language, "en", SOURCE_LANGUAGE])];
    for (const language of chain) {
      const bundle = this.bundle(language);
      const message = bundle?.getMessage(id);
      if (!message?.value) continue;
      const errors = [];
      const text = bundle.formatPattern(message.value, args ?? undefined, errors);
      if (errors.length === 0) return text;
    }
    return undefined;
  }

  translateText(text, id) {
    if (this.locale.language === SOURCE_LANGUAGE || typeof text !== "string" || text.trim() === "") return text;
    const trimmed = text.trim();
    if (!id && !HAN.test(trimmed)) return text;
    const failure = id ? null : this.#nativeFailure(trimmed);
    if (failure != null) return text.replace(trimmed, () => failure);
    const found = this.#lookup(trimmed, id);
    if (!found) {
      const described = id ? undefined : (this.#describedText(trimmed) ?? this.#withMarks(trimmed));
      return described === undefined ? text : text.replace(trimmed, () => described);
    }
    const formatted = this.formatMessage(found.id, this.#translatedArgs(found.args, found.id));
    if (formatted === undefined) return text;
    return text.replace(trimmed, () => formatted);
  }

  // A native failure's text in the current language: its kind's prefix and its own text each, or each
  // of the failures joined by "；". Nothing when the text is not one (or is a whole message).
  #nativeFailure(trimmed) {
    const kind = KIND_PREFIXES.find(([prefix]) => trimmed.startsWith(prefix));
    if (!kind || this.#reverseIndex().exact.has(trimmed)) return undefined;
    const parts = trimmed.split(JOINED_FAILURES);
    if (parts.length > 1) {
      return parts
        .map((part) => this.translateText(part))
        .reduce((first, next) => this.formatMessage(JOINED_FAILURES_MESSAGE, { first, next }) ?? `${first}；${next}`);
    }
    const [prefix, id] = kind;
    return this.formatMessage(id, { p1: this.translateText(trimmed.slice(prefix.length)) });
  }

  // A failure's title and description as one text ("{title}。{description}", as the page joins a
  // user message), which no message holds whole: the title is a message, the description is
  // translated as a text of its own. Nothing when either stays untranslated.
  #describedText(trimmed) {
    const stop = trimmed.indexOf("。");
    if (stop <= 0) return undefined;
    const titleId = this.#reverseIndex().exact.get(trimmed.slice(0, stop));
    const description = trimmed.slice(stop + 1);
    if (!titleId || !HAN.test(description)) return undefined;
    const translated = this.translateText(description);
    if (translated === description) return undefined;
    return this.formatMessage(DESCRIBED_MESSAGE, { title: this.formatMessage(titleId) ?? trimmed.slice(0, stop), description: translated });
  }

  // A text of another program (a transfer's error) in which the redaction put its marks: the marks
  // in the current language, the rest as it came.
  #withMarks(trimmed) {
    if (!REDACTION_MARKS.some((mark) => trimmed.includes(mark))) return undefined;
    return REDACTION_MARKS.reduce((text, mark) => text.replaceAll(mark, this.formatMessage(this.#reverseIndex().exact.get(mark)) ?? mark), trimmed);
  }

  // The zh-Hans messages, once: the exact texts, and the texts with variables as patterns.
  #reverseIndex() {
    this.index ??= reverseIndexOf(this.indexData ? JSON.parse(this.indexData) : indexData(this.catalogs[SOURCE_LANGUAGE]));
    return this.index;
  }

  // A value taken from a text is often one of the page's own texts (a state's word, a native
  // message): one that is a whole message is shown in the current language too. In zh-Hans every
  // value stays as it came.
  #translatedArgs(args, messageId) {
    if (!args || this.locale.language === SOURCE_LANGUAGE) return args;
    const nativeTexts = NATIVE_TEXT_VALUES.get(messageId) ?? [];
    const translated = {};
    for (const [name, value] of Object.entries(args)) {
      if (nativeTexts.includes(name) && typeof value === "string") {
        translated[name] = this.translateText(value);
        continue;
      }
      const id = typeof value === "string" && HAN.test(value) ? this.#reverseIndex().exact.get(value.trim()) : undefined;
      translated[name] = id ? (this.formatMessage(id) ?? value) : value;
    }
    return translated;
  }

  #lookup(trimmed, id) {
    if (!id && this.lookups.has(trimmed)) return this.lookups.get(trimmed);
    const index = this.#reverseIndex();
    let candidates;
    if (id) candidates = [index.byId.get(id) ?? { id }];
    else if (index.exact.has(trimmed)) candidates = [{ id: index.exact.get(trimmed) }];
    else candidates = index.patterns;
    let found = null;
    for (const candidate of candidates) {
      if (!candidate.pattern) {
        found = { id: candidate.id, args: {} };
        break;
      }
      const match = candidate.pattern.exec(trimmed);
      if (!match) continue;
      const args = {};
      candidate.names.forEach((name, i) => {
        if (!(name in args)) args[name] = match[i + 1];
      });
      found = { id: candidate.id, args };
      break;
    }
    if (!id && trimmed.length < LOOKUP_TEXT_LIMIT) {
      if (this.lookups.size >= LOOKUP_CACHE_LIMIT) this.lookups.clear();
      this.lookups.set(trimmed, found);
    }
    return found;
  }

  // ---- nodes ----

  #forget(node) {
    this.textEntries.delete(node);
    this.messageEntries.delete(node);
    this.liveEntries.delete(node);
  }

  // A translated text as the page writes it: in Japanese on an engine that breaks inside katakana
  // words, with those words joined. The entry keeps its source, so another language writes it anew.
  #written(text) {
    if (this.locale.language !== "ja" || typeof text !== "string") return text;
    this.phrases ??= breaksPhrases();
    return this.phrases ? text : text.replace(KATAKANA_WORD, (word) => [...word].join(WORD_JOINER));
  }

  #renderText(node, entry) {
    const shown = this.#written(this.translateText(entry.source, entry.id));
    entry.rendered = shown;
    if (node.textContent !== shown) node.textContent = shown;
  }

  #registerText(node, source, id) {
    const entry = { source, id: id || undefined, rendered: null };
    this.textEntries.set(node, entry);
    this.#renderText(node, entry);
  }

  #renderMessage(element, entry) {
    const args = typeof entry.args === "function" ? entry.args() : entry.args;
    const shown = this.#written(this.formatMessage(entry.id, this.#translatedArgs(args, entry.id)) ?? entry.fallback);
    if (element.textContent !== shown) element.textContent = shown;
  }

  #renderLive(element, producer) {
    const shown = String(producer() ?? "");
    if (element.textContent !== shown) element.textContent = shown;
  }

  setText(element, text) {
    if (!element) return;
    const source = text == null ? "" : String(text);
    if (SET_TEXT_HAN.test(source)) {
      this.messageEntries.delete(element);
      this.liveEntries.delete(element);
      this.#registerText(element, source);
      return;
    }
    this.#forget(element);
    if (element.textContent !== source) element.textContent = source;
  }

  setTextOr(element, literal, source) {
    if (!element) return;
    if (literal == null || literal === "") {
      this.setText(element, source);
      return;
    }
    this.#forget(element);
    const shown = String(literal);
    if (element.textContent !== shown) element.textContent = shown;
  }

  setMessage(element, id, fallback, args) {
    if (!element) return;
    this.textEntries.delete(element);
    this.liveEntries.delete(element);
    const entry = { id, fallback, args };
    this.messageEntries.set(element, entry);
    this.#renderMessage(element, entry);
  }

  setLiveText(element, producer) {
    if (!element) return;
    this.textEntries.delete(element);
    this.messageEntries.delete(element);
    this.liveEntries.set(element, producer);
    this.#renderLive(element, producer);
  }

  setTranslatedAttribute(element, name, source) {
    if (element) this.#writeAttribute(element, name, source, undefined);
  }

  // Keeps the sources and writes the attribute as their texts in the current language, as the page
  // writes each of them, one a line.
  setTranslatedLines(element, name, sources) {
    if (!element) return;
    let attributes = this.lineEntries.get(element);
    if (!attributes) this.lineEntries.set(element, (attributes = new Map()));
    attributes.set(name, sources);
    this.#renderLines(element, name, sources);
  }

  #renderLines(element, name, sources) {
    const rendered = sources.map((source) => this.#written(this.translateText(source))).join("\n");
    if (element.getAttribute(name) !== rendered) element.setAttribute(name, rendered);
  }

  // Keeps the attribute's source and shows it in the current language.
  #writeAttribute(element, name, source, id) {
    let attributes = this.attributeEntries.get(element);
    if (!attributes) this.attributeEntries.set(element, (attributes = new Map()));
    const rendered = this.translateText(source, id);
    attributes.set(name, { source, id, rendered });
    if (element.getAttribute(name) !== rendered) element.setAttribute(name, rendered);
  }

  // The element's own entry, else the entry of the marked text inside it, else what it shows.
  sourceText(element) {
    const own = this.textEntries.get(element);
    if (own) return own.source;
    const marked = [...(element?.childNodes ?? [])].find((node) => this.textEntries.has(node));
    if (marked) return this.textEntries.get(marked).source.trim();
    return element?.textContent ?? "";
  }

  // ---- markup ----

  #commentRule(comment) {
    if (!comment.data.startsWith(I18N_COMMENT)) return;
    const text = comment.nextSibling;
    if (!text || text.nodeType !== Node.TEXT_NODE) return;
    if (this.textEntries.get(text)?.rendered === text.data) return;
    this.#registerText(text, text.data, comment.data.slice(I18N_COMMENT.length).trim());
  }

  #liveRule(element) {
    if (!element?.hasAttribute?.("data-i18n-live")) return;
    const entry = this.textEntries.get(element);
    if (entry && element.textContent === entry.rendered) return;
    this.#registerText(element, element.textContent);
  }

  #elementRules(element) {
    if (this.attributeEntries.has(element)) return;
    this.#liveRule(element);
    const textId = element.getAttribute("data-i18n-text");
    if (textId !== null && element.childElementCount === 0 && !this.textEntries.has(element)) {
      this.#registerText(element, element.textContent, textId);
    }
    for (const name of TRANSLATED_ATTRIBUTES) {
      const id = element.getAttribute(`data-i18n-${name}`);
      const source = element.getAttribute(name);
      if (id !== null && source !== null) this.#writeAttribute(element, name, source, id || undefined);
    }
  }

  // A marked attribute written again from markup (a morph keeps the element and sets the source
  // text back) is a new source; the value this runtime wrote itself is not.
  #attributeRule(element, name) {
    const id = element.getAttribute(`data-i18n-${name}`);
    const value = element.getAttribute(name);
    if (id === null || value === null) return;
    if (this.attributeEntries.get(element)?.get(name)?.rendered === value) return;
    this.#writeAttribute(element, name, value, id || undefined);
  }

  scan(node) {
    if (node.nodeType === Node.COMMENT_NODE) {
      this.#commentRule(node);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_FRAGMENT_NODE) return;
    if (node.nodeType === Node.ELEMENT_NODE) this.#elementRules(node);
    for (const child of [...node.childNodes]) this.scan(child);
  }

  observeTranslations(root) {
    this.scan(root);
    const observer = new MutationObserver((records) => {
      let removed = false;
      for (const record of records) {
        const target = record.target;
        if (record.type === "attributes") {
          this.#attributeRule(target, record.attributeName);
          continue;
        }
        if (target.nodeType === Node.TEXT_NODE) {
          const previous = target.previousSibling;
          if (previous?.nodeType === Node.COMMENT_NODE) this.#commentRule(previous);
          this.#liveRule(target.parentElement);
        } else if (target.nodeType === Node.ELEMENT_NODE) {
          this.#liveRule(target);
        }
        for (const added of record.addedNodes) this.scan(added);
        if (record.removedNodes.length > 0) removed = true;
      }
      if (removed) this.prune();
    });
    observer.observe(root, {
      subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: TRANSLATED_ATTRIBUTES,
    });
    return () => observer.disconnect();
  }

  prune() {
    for (const registry of [this.textEntries, this.messageEntries, this.liveEntries, this.attributeEntries, this.lineEntries]) {
      for (const node of registry.keys()) if (!node.isConnected) registry.delete(node);
    }
  }

  applyLocale(status) {
    const language = findLanguage(status?.language);
    if (!language || !this.bundle(language.id)) throw new Error(INVALID_LOCALE_TEXT);
    this.locale = {
      preference: status.preference ?? language.id,
      language: language.id,
      formatLocale: status.formatLocale || language.format,
      selectionPending: status.selectionPending === true,
    };
    const root = this.documentRoot();
    root?.setAttribute("lang", language.id);
    root?.setAttribute("dir", language.direction);
    this.prune();
    for (const [node, entry] of this.textEntries) this.#renderText(node, entry);
    for (const [element, entry] of this.messageEntries) this.#renderMessage(element, entry);
    for (const [element, producer] of this.liveEntries) this.#renderLive(element, producer);
    for (const [element, attributes] of this.attributeEntries) {
      for (const [name, entry] of attributes) {
        entry.rendered = this.translateText(entry.source, entry.id);
        element.setAttribute(name, entry.rendered);
      }
    }
    for (const [element, attributes] of this.lineEntries) {
      for (const [name, sources] of attributes) this.#renderLines(element, name, sources);
    }
  }

  languageOptionsHtml() {
    return LANGUAGES.map(
      ({ id, name, direction }) =>
        `<option value="${escapeHtml(id)}" lang="${escapeHtml(id)}" dir="${escapeHtml(direction)}">${escapeHtml(name)}</option>`,
    ).join("");
  }
}

// The page's one runtime, and its operations as plain functions.
export const translation = new TranslationRuntime();
export const formatMessage = (id, args) => translation.formatMessage(id, args);
export const translateText = (text, id) => translation.translateText(text, id);
export const setText = (element, text) => translation.setText(element, text);
export const setTextOr = (element, literal, source) => translation.setTextOr(element, literal, source);
export const setMessage = (element, id, fallback, args) => translation.setMessage(element, id, fallback, args);
export const setLiveText = (element, producer) => translation.setLiveText(element, producer);
export const setTranslatedAttribute = (element, name, source) => translation.setTranslatedAttribute(element, name, source);
export const setTranslatedLines = (element, name, sources) => translation.setTranslatedLines(element, name, sources);
export const sourceText = (element) => translation.sourceText(element);
export const observeTranslations = (root) => translation.observeTranslations(root);
export const applyLocale = (status) => translation.applyLocale(status);
export const currentFormatLocale = () => translation.currentFormatLocale();
export const languageOptionsHtml = () => translation.languageOptionsHtml();
