// The logs view: the application's own log or the core's output of this session, newest first,
// with a level filter, a search, pages of 200 rows and a clear that asks first.

import { confirmAction } from "../frame/dialogs.js";
import { escapeHtml } from "../frame/escape.js";
import { lifecycleGate } from "../frame/gate.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks } from "../frame/refresh.js";
import { pageState } from "../frame/state.js";
import { registerView, setUpWhenNeeded } from "../frame/views.js";
import { currentFormatLocale, formatMessage, setText, translateText, translation } from "../i18n/runtime.js";
import { SOURCE_LANGUAGE } from "../i18n/languages.js";
import { attr, byId, mountSection, t, toggleHidden } from "./markup.js";

export const PAGE_ROWS = 200;
const CORE_LOG_LIMIT = 500;
const READ_FAILED_TEXT = "日志读取失败，请点击刷新重试；未更改代理状态。";
const CLEAR_FAILED_TEXT = "清空失败，原日志可能仍保留；请刷新核对。";
const LEVEL_NAMES = { info: "信息", warn: "警告", error: "错误" };

// The words the native side writes as an entry's source, each with a message of its own: as a
// source, "运行" is the runtime and "应用" the application, not the words "running" and "apply".
export const SOURCE_MESSAGES = {
  应用: "log-source-app", 运行: "log-source-runtime", 网络预检: "log-source-network-preflight",
  状态恢复: "log-source-state-restore", 节点稳定性: "log-source-node-stability", 设置: "log-source-settings",
  核心网络: "log-source-core-network", 本地路由: "log-source-local-routing", 订阅任务: "log-source-subscription-tasks",
};
// A network check's line: its target, the native reason and the time it took ("openai；网络传输失败：
// …；788 ms"). No message holds it whole; the reason is translated as a text of its own.
const PROBE_LINE = /^([^；]+)；([\s\S]+)；(\d+) ms$/u;
const SHOWN_TEXTS_LIMIT = 8192;
const ISOLATES = /[\u2068\u2069]/g;

// Each entry's source and message as the list shows them, translated once per language: the
// three-second refresh reads up to 2,000 entries again, and most of them are the same texts.
class ShownTexts {
  constructor() {
    this.language = null;
    this.sources = new Map();
    this.messages = new Map();
  }

  #fresh() {
    const language = translation.language;
    if (language === this.language && this.sources.size + this.messages.size < SHOWN_TEXTS_LIMIT) return;
    this.language = language;
    this.sources.clear();
    this.messages.clear();
  }

  source(text) {
    this.#fresh();
    let shown = this.sources.get(text);
    if (shown === undefined) {
      const id = Object.hasOwn(SOURCE_MESSAGES, text) ? SOURCE_MESSAGES[text] : null;
      shown = (id && formatMessage(id)) || translateText(text);
      this.sources.set(text, shown);
    }
    return shown;
  }

  message(text) {
    this.#fresh();
    let shown = this.messages.get(text);
    if (shown === undefined) {
      shown = translateText(text);
      const probe = shown === text && this.language !== SOURCE_LANGUAGE ? PROBE_LINE.exec(text) : null;
      if (probe) shown = formatMessage("log-probe-line", { target: probe[1], reason: translateText(probe[2]), ms: probe[3] }) ?? text;
      this.messages.set(text, shown);
    }
    return shown;
  }
}

const levelOf = (level) => (level === "warning" ? "warn" : level);
const rowLevel = (level) => (levelOf(level) === "warn" || levelOf(level) === "error" ? levelOf(level) : "info");

const MARKUP = `<article class="panel logs-panel" aria-labelledby="logs-heading">
<h2 id="logs-heading">${t("日志")}</h2>
<div class="logs-controls">
<select id="logs-source" ${attr("aria-label", "日志来源")}><option value="app">${t("应用日志")}</option><option value="core">${t("Mihomo 日志")}</option></select>
<select id="logs-level" ${attr("aria-label", "日志级别")}><option value="all">${t("全部级别")}</option><option value="info">${t("信息")}</option><option value="warn">${t("警告")}</option><option value="error">${t("错误")}</option></select>
<input id="logs-search" type="search" ${attr("placeholder", "按事件或关键词筛选")} ${attr("aria-label", "按事件或关键词筛选")}>
<button type="button" id="logs-refresh" class="button">${t("刷新")}</button>
<button type="button" id="logs-clear" class="button button-danger">${t("清空当前日志")}</button>
</div>
<p id="logs-help" class="muted"></p>
<p id="logs-status" role="status" aria-live="polite"></p>
<div id="log-list" class="log-list" tabindex="0" ${attr("aria-label", "日志内容")}></div>
<button type="button" id="logs-more" class="button is-hidden">${t("显示更多")}</button>
</article>`;

class LogsPanel {
  constructor() {
    this.entries = [];
    this.shownLimit = PAGE_ROWS;
    this.readGeneration = 0;
    this.reading = false;
    this.statusOverride = "";
    this.retention = null;
    this.shown = new ShownTexts();
  }

  get source() {
    return byId("logs-source")?.value === "core" ? "core" : "app";
  }

  mount() {
    mountSection("logs", MARKUP);
    byId("logs-source")?.addEventListener("change", () => this.sourceChanged());
    byId("logs-level")?.addEventListener("change", () => this.filterChanged());
    byId("logs-search")?.addEventListener("input", () => this.filterChanged());
    byId("logs-refresh")?.addEventListener("click", () => this.refresh());
    byId("logs-more")?.addEventListener("click", () => {
      this.shownLimit += PAGE_ROWS;
      this.render();
    });
    byId("logs-clear")?.addEventListener("click", () => this.clear());
  }

  matching() {
    const level = byId("logs-level")?.value ?? "all";
    const locale = currentFormatLocale();
    const search = (byId("logs-search")?.value ?? "").trim().toLocaleLowerCase(locale);
    // The search finds the words the user reads as well as those the native side wrote.
    return this.entries.filter((entry) => {
      if (level !== "all" && levelOf(entry.level) !== level) return false;
      if (!search) return true;
      const source = entry.source ?? "";
      const message = entry.message ?? "";
      const shown = `${this.shown.source(source)} ${this.shown.message(message)}`.replace(ISOLATES, "");
      return `${source} ${message} ${shown}`.toLocaleLowerCase(locale).includes(search);
    });
  }

  rowHtml(entry) {
    const level = rowLevel(entry.level);
    const when = new Date(entry.timestamp);
    const time = Number.isNaN(when.getTime())
      ? ""
      : new Intl.DateTimeFormat(currentFormatLocale(), {
          year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
        }).format(when);
    const word = levelOf(entry.level);
    const levelName = Object.hasOwn(LEVEL_NAMES, word) ? t(LEVEL_NAMES[word]) : escapeHtml(entry.level);
    const merged = entry.count > 1 ? t(`（合并 ${entry.count} 次）`) : "";
    return `<div class="log-row level-${level}"><time datetime="${escapeHtml(Number.isNaN(when.getTime()) ? "" : when.toISOString())}">${escapeHtml(time)}</time><div class="log-meta">${escapeHtml(this.shown.source(entry.source ?? ""))} · ${levelName}</div><div class="log-message">${escapeHtml(this.shown.message(entry.message ?? ""))}${merged}</div></div>`;
  }

  render() {
    if (pageState.view !== "logs") return;
    const list = byId("log-list");
    if (!list) return;
    const matching = this.matching();
    const shown = matching.slice(0, this.shownLimit);
    const scroll = list.scrollTop;
    const template = document.createElement("template");
    template.innerHTML = shown.map((entry) => this.rowHtml(entry)).join("");
    list.replaceChildren(template.content);
    list.classList.toggle("empty-state", shown.length === 0);
    if (shown.length === 0) setText(list, this.entries.length > 0 ? "没有匹配的日志" : "暂无日志");
    list.scrollTop = scroll;
    toggleHidden(byId("logs-more"), matching.length <= shown.length);
    setText(byId("logs-status"), this.statusOverride || `共 ${matching.length} 条 · 已显示 ${shown.length} 条 · 最新在前`);
    const help = byId("logs-help");
    if (this.source === "core") setText(help, "Mihomo 当前会话日志保存在有界内存中；清空不会停止代理，也不会清除应用日志。");
    else if (this.retention) {
      const days = this.retention.retentionHours / 24;
      const kib = Math.round(this.retention.maxBytes / 1024);
      setText(help, `最多保留 ${days} 天 · 紧凑存储上限 ${kib} KiB / 2,000 条，达到上限先淘汰旧记录 · 可在设置调整期限 · 相邻重复事件合并 · 不记录对话或订阅凭据。`);
    } else setText(help, "正在读取应用日志保留策略…");
  }

  setRefreshButton(reading) {
    const button = byId("logs-refresh");
    if (!button) return;
    button.disabled = reading;
    setText(button, reading ? "正在刷新…" : "刷新");
  }

  async refresh() {
    if (this.reading) return;
    this.setRefreshButton(true);
    const generation = ++this.readGeneration;
    const source = this.source;
    this.reading = true;
    try {
      if (source === "app") {
        const record = await nativeApi.applicationLogs();
        if (generation !== this.readGeneration) return;
        this.entries = record?.entries ?? [];
        this.statusOverride = record?.storageError ?? "";
        this.retention = { retentionHours: record?.retentionHours, maxBytes: record?.maxBytes };
      } else {
        const lines = await nativeApi.logs(CORE_LOG_LIMIT);
        if (generation !== this.readGeneration) return;
        this.entries = [...(lines ?? [])].reverse();
        this.statusOverride = "";
      }
      this.render();
    } catch {
      if (generation !== this.readGeneration) return;
      this.statusOverride = READ_FAILED_TEXT;
      this.render();
    } finally {
      if (generation === this.readGeneration) {
        this.reading = false;
        this.setRefreshButton(false);
      }
    }
  }

  sourceChanged() {
    this.readGeneration += 1;
    this.reading = false;
    this.entries = [];
    this.statusOverride = "";
    this.shownLimit = PAGE_ROWS;
    this.render();
    this.refresh();
  }

  filterChanged() {
    this.shownLimit = PAGE_ROWS;
    this.render();
  }

  async clear() {
    const source = this.source;
    const button = byId("logs-clear");
    const message = source === "app"
      ? "仅清空应用日志，无法恢复；不会更改代理、订阅或其他日志。"
      : "仅清空Mihomo日志，无法恢复；不会更改代理、订阅或其他日志。";
    const confirmed = await confirmAction({ title: "清空当前日志", message, confirmLabel: "清空", returnFocus: button });
    if (!confirmed || this.source !== source) return;
    this.readGeneration += 1;
    this.reading = true;
    const select = byId("logs-source");
    select.disabled = true;
    button.disabled = true;
    try {
      await (source === "app" ? nativeApi.clearApplicationLogs() : nativeApi.clearLogs());
      this.entries = [];
      this.statusOverride = "";
    } catch {
      this.statusOverride = CLEAR_FAILED_TEXT;
    }
    this.render();
    this.reading = false;
    select.disabled = false;
    button.disabled = false;
    await this.refresh();
  }
}

export const logsPanel = new LogsPanel();

registerView("logs", { render: () => logsPanel.render(), enter: () => logsPanel.refresh() });
refreshHooks.threeSecondTick.push(() => {
  if (pageState.view === "logs" && !lifecycleGate.paused) logsPanel.refresh();
});
setUpWhenNeeded("logs", () => logsPanel.mount());
