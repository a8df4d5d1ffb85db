// The rules view: the user's own rules as a draft edited in a form, a list or as text, validated
// and then saved against the revision it started from; the saved versions to roll back to; and the
// rules the running core has loaded.

import { confirmAction } from "../frame/dialogs.js";
import { failureText, translatedFailure } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshViewButton } from "../frame/refresh.js";
import { keepViewInPlace } from "../frame/shell.js";
import { coreRuns, pageState } from "../frame/state.js";
import { registerView, setUpWhenNeeded } from "../frame/views.js";
import { formatMessage, setLiveText, setText } from "../i18n/runtime.js";
import { addressHtml, attr, byId, mountSection, t, toggleHidden } from "./markup.js";
import { RuleDraft, SIMPLE_RULE_KINDS, composeSimpleRule, copyRules, isCidrKind, parseSimpleRule } from "./rule_draft.js";

export const IMPORT_LIMIT = 1_048_576;
export const RULE_ROWS = 200;

const MARKUP = `<article class="panel rule-manager-panel" aria-labelledby="rules-title">
<div class="panel-heading"><div><span class="section-label">RULES</span><h2 id="rules-title">${t("规则管理")}</h2>
<p class="muted">${t("独立保存的本地规则，不随订阅更新被覆盖。")}</p></div>
<button type="button" id="user-rules-refresh" class="button">${t("刷新状态")}</button></div>
<p><strong>${t("我的规则 → AI 托管规则 → 订阅规则")}</strong> <span class="muted">${t("按列表从上到下匹配，首个命中生效。DIRECT 是经本机核心直连，不等于绕过系统代理或 TUN。")}</span></p>
<div role="tablist" ${attr("aria-label", "规则视图")}>
<button type="button" role="tab" id="user-rules-tab" data-rule-tab="visual" aria-controls="user-rules-panel">${t("我的规则")} <span id="user-rules-count">0</span></button>
<button type="button" role="tab" id="advanced-rules-tab" data-rule-tab="advanced" aria-controls="advanced-rules-panel">${t("高级文本")}</button>
<button type="button" role="tab" id="effective-rules-tab" data-rule-tab="effective" aria-controls="effective-rules-panel">${t("生效规则")}</button>
</div>
<p id="user-rules-status" role="status" aria-live="polite">${t("正在读取本地规则…")}</p>
<div id="user-rules-notices"></div>
<div id="user-rules-panel" role="tabpanel">
<form id="user-rule-form" novalidate>
<h3 id="user-rule-editor-title">${t("添加规则")}</h3><p class="muted">${t("先加入草稿，再校验并应用")}</p>
<select id="user-rule-kind">${SIMPLE_RULE_KINDS.map((kind) => `<option value="${kind}">${kind}</option>`).join("")}</select>
<input id="user-rule-value" required ${attr("placeholder", "例如 example.com")}>
<input id="user-rule-target" required value="DIRECT" list="user-rule-targets"><datalist id="user-rule-targets"></datalist>
<input id="user-rule-note" maxlength="500" ${attr("placeholder", "例如：开发服务直连")}>
<label><input id="user-rule-enabled" type="checkbox" checked> ${t("启用")}</label>
<label id="user-rule-no-resolve-field" class="is-hidden"><input id="user-rule-no-resolve" type="checkbox"> ${t("不主动解析域名（no-resolve）")}</label>
<p class="muted">${t("DIRECT / REJECT / 当前配置的策略组")}</p>
<button type="submit" id="user-rule-submit" class="button">${t("加入草稿")}</button>
<button type="button" id="user-rule-cancel" class="button is-hidden">${t("取消编辑")}</button>
</form>
<div id="user-rules-list" ${attr("aria-label", "本地规则顺序")}></div>
</div>
<div id="advanced-rules-panel" role="tabpanel" class="is-hidden">
<label for="user-rules-text">${t("规则文本")}</label>
<p class="muted">${t("支持逐行规则、YAML 规则列表或仅含 rules 的 YAML。元数据注释保留 ID、启停状态及备注；高级规则不会被可视化编辑器改写。")}</p>
<textarea id="user-rules-text" spellcheck="false" placeholder="DOMAIN-SUFFIX,example.com,DIRECT"></textarea>
<p class="muted">${t("修改文本后，切回可视化或点击校验时解析到同一份草稿。未保存的更改不会影响当前网络。")}</p>
<label class="button">${t("导入规则文本")}<input id="user-rules-import" type="file" accept=".txt,.yaml,.yml,text/plain" class="is-hidden"></label>
<button type="button" id="user-rules-export" class="button" aria-controls="user-rules-export-panel" aria-expanded="false">${t("导出文本")}</button>
<div id="user-rules-export-panel" class="is-hidden">
<h3>${t("当前草稿的导出文本")}</h3><button type="button" id="user-rules-export-close" class="button">${t("关闭")}</button>
<p class="muted">${t("下面是完整规则文本，可复制到文本编辑器后自行保存为 .txt 或 .yaml。此面板不会直接写入文件。")}</p>
<textarea id="user-rules-export-text" readonly ${attr("aria-label", "只读导出规则文本")}></textarea>
<button type="button" id="user-rules-copy" class="button">${t("复制文本")}</button>
<button type="button" id="user-rules-select-all" class="button">${t("全选文本")}</button>
<p id="user-rules-export-feedback" role="status">${t("文本已准备，尚未写入文件。")}</p>
</div>
</div>
<div id="effective-rules-panel" role="tabpanel" class="is-hidden">
<p class="muted">${t("这里展示运行核心当前加载的规则；本地草稿需保存后才会进入该列表。")}</p>
<input id="rule-search" type="search" ${attr("aria-label", "搜索生效规则")} ${attr("placeholder", "搜索规则")}>
<button type="button" id="rules-refresh" class="button">${t("刷新生效规则")}</button>
<table class="data-table"><thead><tr><th>${t("类型")}</th><th>${t("内容")}</th><th>${t("策略")}</th></tr></thead>
<tbody id="rules-body"><tr><td colspan="3">${t("启动后加载规则")}</td></tr></tbody></table>
<button type="button" id="rules-more" class="button is-hidden">${t("显示更多")}</button>
</div>
<div id="user-rules-actions">
<button type="button" id="user-rules-validate" class="button">${t("校验草稿")}</button>
<button type="button" id="user-rules-save" class="button button-primary" disabled>${t("保存并应用")}</button>
<button type="button" id="user-rules-undo" class="button" disabled>${t("撤销草稿")}</button>
<span id="user-rules-save-hint" class="muted">${t("校验通过后可保存")}</span>
</div>
<p id="user-rules-outcome" role="status" aria-live="polite" class="is-hidden"></p>
<div id="user-rules-validation" role="status" class="is-hidden"></div>
<details id="user-rules-history-section"><summary>${t("历史版本与回滚")}</summary>
<label for="user-rules-history">${t("选择已保存版本")}</label>
<select id="user-rules-history" ${attr("aria-label", "历史规则版本")}><option value="">${t("暂无历史版本")}</option></select>
<button type="button" id="user-rules-rollback" class="button" disabled>${t("回滚到此版本")}</button>
<p class="muted">${t("回滚会校验并应用历史规则，同时保留新的版本记录。")}</p>
</details>
</article>`;

const BUSY_TEXTS = {
  refresh: "正在读取规则状态…", validate: "正在校验草稿…", save: "正在保存并应用…", rollback: "正在回滚规则…",
  parse: "正在解析规则文本…", import: "正在导入规则文本…", undo: "等待确认撤销…", delete: "等待确认删除…", copy: "正在复制规则文本…",
};
const TABS = ["visual", "advanced", "effective"];
const EXEMPT = new Set(["rules-refresh", "rule-search", "user-rules-export-text", "user-rules-refresh"]);

// `status` is the status line's override: a text, or a function giving it in the page's language.
// `outcome` is the same for the line below the action bar, where the bar's own actions (validate,
// save, undo, roll back) tell how they ended: the user sees it where they pressed, and the lines
// written there leave the bar where it is.
export const rulesState = {
  draft: new RuleDraft(), tab: "visual", editing: null, formDirty: false, action: null, status: "", outcome: "", validation: null,
  readSequence: 0, rulesLimit: RULE_ROWS,
};
const s = rulesState;
const newId = () => globalThis.crypto?.randomUUID?.() ?? `rule-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

function setStatus(text) {
  s.status = text;
}

// "{ $p1 }；当前草稿已保留。": a failed action's line, its failure translated on its own.
const KEPT_DRAFT_MESSAGE = "ui-72836804beb8d0";
const keptDraftLine = (error) => () =>
  formatMessage(KEPT_DRAFT_MESSAGE, { p1: translatedFailure(error) }) ?? `${failureText(error)}；当前草稿已保留。`;

function writeLine(element, line) {
  if (typeof line === "function") setLiveText(element, line);
  else setText(element, line);
}

// ---- rendering ----

function lightRender() {
  const article = document.querySelector(".rule-manager-panel");
  if (!article) return;
  const draft = s.draft;
  const running = s.action !== null;
  article.setAttribute("aria-busy", String(running));
  for (const control of article.querySelectorAll("button, input, select, textarea")) {
    if (EXEMPT.has(control.id) || control.closest("#rules-body")) continue;
    const locked = running || (draft.base === null && control.id !== "user-rules-refresh");
    if (locked) control.disabled = true;
    else if (control.dataset.boundary !== "true") control.disabled = false;
  }
  byId("user-rules-refresh").disabled = running;
  byId("user-rules-save").disabled = running || s.formDirty || !draft.canSave;
  byId("user-rules-undo").disabled = running || (!draft.dirty && !s.formDirty);
  byId("user-rules-rollback").disabled = running || draft.base === null || !byId("user-rules-history").value;
  let status;
  if (running) status = BUSY_TEXTS[s.action] ?? "正在处理…";
  else if (s.status) status = s.status;
  else if (draft.base) status = `版本 ${draft.base.revision} · ${draft.rules.length} 条规则 · ${draft.dirty ? "有未保存更改" : "已与本地保存同步"}`;
  else status = "尚未加载规则，可点击刷新重试。";
  writeLine(byId("user-rules-status"), status);
  const outcome = byId("user-rules-outcome");
  toggleHidden(outcome, !s.outcome || s.tab === "effective");
  writeLine(outcome, s.outcome);
  let hint = "当前没有待保存更改";
  if (s.formDirty) hint = "先将表单更改加入草稿，或取消编辑";
  else if (draft.conflict) hint = "版本已变化，请保留草稿或撤销后重新编辑";
  else if (draft.canSave) hint = "校验已通过，等待应用";
  else if (draft.dirty) hint = "更改后需重新校验";
  setText(byId("user-rules-save-hint"), hint);
  byId("user-rules-count").textContent = String(draft.rules.length);
  const exportPanel = byId("user-rules-export-panel");
  const exportText = byId("user-rules-export-text");
  if (!exportPanel.classList.contains("is-hidden") && exportText.value !== draft.text) {
    exportText.value = draft.text;
    setText(byId("user-rules-export-feedback"), "导出文本已同步为当前草稿，尚未写入文件。");
  }
}

function rowHtml(rule, index, count) {
  const parsed = parseSimpleRule(rule.rule);
  const position = index + 1;
  const id = escapeHtml(rule.id);
  const up = index === 0 ? ' data-boundary="true" disabled' : "";
  const down = index === count - 1 ? ' data-boundary="true" disabled' : "";
  const toggleLabel = rule.enabled ? `停用规则 ${position}` : `启用规则 ${position}`;
  return `<article class="user-rule-row${rule.enabled ? "" : " is-disabled"}" data-rule-id="${id}" data-render-key="rule-${id}">
<span>${position}</span><input type="checkbox" data-rule-action="toggle" data-rule-id="${id}"${rule.enabled ? " checked" : ""} ${attr("aria-label", toggleLabel)}>
<span class="badge">${parsed ? escapeHtml(parsed.kind) : t("高级规则")}</span>
<span class="rule-value" title="${escapeHtml(rule.rule)}">${escapeHtml(parsed ? parsed.value : rule.rule)}</span>
<span class="muted">${rule.note ? escapeHtml(rule.note) : t("无备注")}</span>
<span class="badge">${parsed ? escapeHtml(parsed.target) : t("原样保留")}</span>
<button type="button" class="button" data-rule-action="up" data-rule-id="${id}" ${attr("aria-label", `上移规则 ${position}`)}${up}>↑</button>
<button type="button" class="button" data-rule-action="down" data-rule-id="${id}" ${attr("aria-label", `下移规则 ${position}`)}${down}>↓</button>
<button type="button" class="button" data-rule-action="edit" data-rule-id="${id}">${t(parsed ? "编辑" : "高级编辑")}</button>
<button type="button" class="button button-danger" data-rule-action="delete" data-rule-id="${id}">${t("删除")}</button>
</article>`;
}

function fullRender() {
  const draft = s.draft;
  const latest = draft.latest;
  const notices = [];
  if (draft.conflict) notices.push("本地保存版本已由其他操作更新。当前草稿完整保留；请先导出文本，或撤销草稿载入最新版本后再编辑。");
  if (latest?.routingMode && latest.routingMode !== "rule") {
    notices.push(latest.routingMode === "global" ? "当前为 全局 模式，规则只在 Rule 规则模式参与匹配。" : "当前为 直连 模式，规则只在 Rule 规则模式参与匹配。");
  }
  for (const warning of latest?.warnings ?? []) notices.push(String(warning));
  morphHtml(byId("user-rules-notices"), notices.map((text) => `<p class="notice">${t(text)}</p>`).join(""));
  const targets = [...new Set(["DIRECT", "REJECT", ...(latest?.targets ?? []).map(String)])];
  byId("user-rule-targets").innerHTML = targets.map((target) => `<option value="${escapeHtml(target)}"></option>`).join("");
  const list = byId("user-rules-list");
  if (draft.rules.length === 0) {
    morphHtml(list, `<p class="empty-state" data-render-key="empty"><strong>${t("还没有本地规则")}</strong> ${t("添加一个域名直连、拦截或指定策略组规则开始使用。")}</p>`);
  } else {
    morphHtml(list, draft.rules.map((rule, index) => rowHtml(rule, index, draft.rules.length)).join(""));
  }
  const text = byId("user-rules-text");
  if (text.value !== draft.text) text.value = draft.text;
  const history = byId("user-rules-history");
  const chosen = history.value;
  const entries = latest?.history ?? draft.base?.history ?? [];
  history.innerHTML =
    `<option value="">${t("选择历史版本")}</option>` +
    entries
      .map((entry) => {
        const when = new Date(entry.createdAt);
        const label = `${Number.isNaN(when.getTime()) ? "—" : when.toLocaleString()} · ${entry.count} 条规则`;
        return `<option value="${escapeHtml(entry.id)}">${t(label)}</option>`;
      })
      .join("");
  if (entries.some((entry) => String(entry.id) === chosen)) history.value = chosen;
  const panel = byId("user-rules-validation");
  const result = s.validation;
  toggleHidden(panel, !result || s.tab === "effective");
  if (result) {
    panel.classList.toggle("is-invalid", !result.valid);
    const lines = [...(result.errors ?? []), ...(result.warnings ?? [])].map((line) => `<p>${t(String(line))}</p>`).join("");
    const preview = result.valid && result.preview
      ? `<details><summary>${t("查看合并预览")}</summary><pre>${escapeHtml(result.preview)}</pre></details>`
      : "";
    panel.innerHTML = `<strong>${t(result.valid ? "✓ 校验通过" : "校验未通过")}</strong>${lines}${preview}`;
  }
  lightRender();
}

// ---- actions ----

// `besideBar`: the action is one of the bar's, and its failure is told below the bar.
async function runRulesAction(word, work, { besideBar = false } = {}) {
  if (s.action !== null) return;
  s.action = word;
  s.status = "";
  s.outcome = "";
  lightRender();
  try {
    await work();
  } catch (error) {
    if (besideBar) s.outcome = keptDraftLine(error);
    else s.status = keptDraftLine(error);
  } finally {
    s.action = null;
    fullRender();
  }
}

async function read() {
  const sequence = ++s.readSequence;
  const epoch = s.draft.epoch;
  const view = await nativeApi.userRules();
  if (sequence !== s.readSequence) return;
  if (s.draft.epoch !== epoch && !s.draft.dirty) return;
  if (s.formDirty && s.draft.base) {
    if (!s.draft.latest || view.revision >= s.draft.latest.revision) s.draft.latest = { ...view, rules: copyRules(view.rules) };
  } else s.draft.sync(view);
}

export const refreshRules = () => runRulesAction("refresh", read);

function resetForm() {
  s.editing = null;
  s.formDirty = false;
  byId("user-rule-form").reset();
  byId("user-rule-target").value = "DIRECT";
  setText(byId("user-rule-editor-title"), "添加规则");
  setText(byId("user-rule-submit"), "加入草稿");
  toggleHidden(byId("user-rule-cancel"), true);
  toggleHidden(byId("user-rule-no-resolve-field"), true);
}

function draftChanged() {
  s.validation = null;
  s.outcome = "";
  setStatus("草稿已更新，校验并保存后生效。");
  fullRender();
}

function submitForm() {
  if (s.action !== null || !s.draft.base) return;
  const value = byId("user-rule-value").value.trim();
  const target = byId("user-rule-target").value.trim();
  if (!value || !target || /[,]/.test(value + target) || /[\r\n]/.test(value + target)) {
    setStatus("匹配内容和策略需填写为单项；复杂规则请使用高级文本。");
    lightRender();
    return;
  }
  const kind = byId("user-rule-kind").value;
  const rule = {
    id: s.editing ?? newId(),
    enabled: byId("user-rule-enabled").checked,
    rule: composeSimpleRule({ kind, value, target, noResolve: byId("user-rule-no-resolve").checked }),
    note: byId("user-rule-note").value.trim(),
  };
  const rules = [...s.draft.rules];
  if (s.editing) {
    const index = rules.findIndex((item) => item.id === s.editing);
    if (index < 0) {
      setStatus("编辑中的规则已变化，请重新选择。");
      lightRender();
      return;
    }
    rules[index] = rule;
  } else rules.push(rule);
  s.draft.replace(rules);
  resetForm();
  draftChanged();
}

function refocus(id, action) {
  const row = [...document.querySelectorAll("#user-rules-list [data-rule-id]")].find((element) => element.dataset.ruleId === id && element.tagName === "ARTICLE");
  const button = row?.querySelector(`[data-rule-action="${action}"]`);
  (button && !button.disabled ? button : row?.querySelector('[data-rule-action="edit"]'))?.focus();
}

async function rowAction(element) {
  const { ruleAction: action, ruleId: id } = element.dataset;
  if (s.action !== null) return;
  const rule = s.draft.rules.find((item) => item.id === id);
  if (!rule) return;
  if (action === "toggle") {
    s.draft.replace(s.draft.rules.map((item) => (item.id === id ? { ...item, enabled: element.checked } : item)));
    draftChanged();
    refocus(id, action);
  } else if (action === "up" || action === "down") {
    s.draft.move(id, action === "up" ? -1 : 1);
    draftChanged();
    refocus(id, action);
  } else if (action === "delete") {
    await runRulesAction("delete", async () => {
      const confirmed = await confirmAction({ title: "删除草稿规则", message: `删除后仍需校验并保存才会生效。\n${rule.rule}`, confirmLabel: "从草稿删除", returnFocus: element });
      if (!confirmed) return;
      s.draft.replace(s.draft.rules.filter((item) => item.id !== id));
      if (s.editing === id) resetForm();
      s.validation = null;
    });
  } else if (action === "edit") {
    if (s.formDirty) {
      setStatus("请先将当前表单加入草稿，或取消编辑。");
      lightRender();
      return;
    }
    const parsed = parseSimpleRule(rule.rule);
    if (!parsed) {
      await showTab("advanced");
      byId("user-rules-text").focus();
      return;
    }
    s.editing = id;
    byId("user-rule-kind").value = parsed.kind;
    byId("user-rule-value").value = parsed.value;
    byId("user-rule-target").value = parsed.target;
    byId("user-rule-note").value = rule.note ?? "";
    byId("user-rule-enabled").checked = rule.enabled !== false;
    byId("user-rule-no-resolve").checked = parsed.noResolve;
    toggleHidden(byId("user-rule-no-resolve-field"), !isCidrKind(parsed.kind));
    setText(byId("user-rule-editor-title"), "编辑规则");
    setText(byId("user-rule-submit"), "更新草稿");
    toggleHidden(byId("user-rule-cancel"), false);
    byId("user-rule-value").focus();
  }
}

async function parsePending() {
  if (!s.draft.textPending) return;
  const rules = await nativeApi.parseUserRulesText(s.draft.text);
  s.draft.replace(rules);
  resetForm();
  s.validation = null;
}

function paintTabs() {
  for (const tab of TABS) {
    const button = document.querySelector(`[data-rule-tab="${tab}"]`);
    button.setAttribute("aria-selected", String(tab === s.tab));
    button.tabIndex = tab === s.tab ? 0 : -1;
  }
  toggleHidden(byId("user-rules-panel"), s.tab !== "visual");
  toggleHidden(byId("advanced-rules-panel"), s.tab !== "advanced");
  toggleHidden(byId("effective-rules-panel"), s.tab !== "effective");
  toggleHidden(byId("user-rules-actions"), s.tab === "effective");
}

async function showTab(tab, focus = false) {
  if (s.action !== null || tab === s.tab) return;
  if (s.tab === "visual" && s.formDirty) {
    setStatus("表单还有未加入草稿的更改，请先加入草稿或取消编辑。");
    lightRender();
    return;
  }
  if (tab === "visual" && s.draft.textPending) {
    await runRulesAction("parse", parsePending);
    if (s.draft.textPending) return;
  }
  s.tab = tab;
  paintTabs();
  fullRender();
  if (focus) document.querySelector(`[data-rule-tab="${tab}"]`)?.focus();
  if (tab === "effective" && coreRuns()) reloadEffective();
}

const validate = () =>
  runRulesAction("validate", async () => {
    if (s.formDirty) {
      s.outcome = "请先将表单更改加入草稿，或取消编辑";
      return;
    }
    await parsePending();
    const epoch = s.draft.epoch;
    const result = await nativeApi.validateUserRules(copyRules(s.draft.rules));
    if (epoch !== s.draft.epoch) return;
    s.draft.markValidated(result, epoch);
    s.validation = result;
    s.outcome = result?.valid ? "校验通过，可保存并应用。" : "请修正校验列出的规则后重试。";
  }, { besideBar: true });

async function resync() {
  try {
    s.draft.sync(await nativeApi.userRules());
  } catch {
    // The save's own error is the one shown.
  }
}

const save = () =>
  runRulesAction("save", async () => {
    if (!s.draft.canSave || s.formDirty) return;
    const epoch = s.draft.epoch;
    let view;
    try {
      view = await nativeApi.saveUserRules(copyRules(s.draft.rules), s.draft.base.revision);
    } catch (error) {
      await resync();
      throw error;
    }
    s.readSequence += 1;
    if (s.draft.epoch === epoch) {
      s.draft.accept(view);
      s.validation = null;
      resetForm();
    }
    s.outcome = "规则已保存并应用；现有连接可能继续使用原路径，新连接按最新规则匹配。";
    onApplied();
  }, { besideBar: true });

const undo = () =>
  runRulesAction("undo", async () => {
    if (!s.draft.dirty && !s.formDirty) return;
    const confirmed = await confirmAction({
      title: "撤销未保存更改", message: "当前规则草稿、表单和文本更改将被最新保存版本替换。可先导出文本保留副本。", confirmLabel: "撤销草稿",
    });
    if (!confirmed) return;
    s.draft.undo();
    resetForm();
    s.validation = null;
    s.outcome = "已还原到最新读取的保存版本。";
  }, { besideBar: true });

const rollback = () =>
  runRulesAction("rollback", async () => {
    const entry = byId("user-rules-history").value;
    if (!entry || !s.draft.base) return;
    const replaced = s.draft.dirty || s.formDirty;
    const confirmed = await confirmAction({
      title: "回滚规则版本",
      message: replaced
        ? "当前未保存草稿及表单更改将被替换。历史规则将重新校验并应用；配置中的其他设置保持不变。"
        : "历史规则将重新校验并应用；配置中的其他设置保持不变。",
      confirmLabel: "确认回滚",
    });
    if (!confirmed) return;
    let view;
    try {
      view = await nativeApi.rollbackUserRules(entry, s.draft.base.revision);
    } catch (error) {
      await resync();
      throw error;
    }
    s.readSequence += 1;
    s.draft.accept(view);
    resetForm();
    s.validation = null;
    s.outcome = "已回滚并应用规则。";
    onApplied();
  }, { besideBar: true });

const importFile = (input) =>
  runRulesAction("import", async () => {
    const file = input.files?.[0];
    try {
      if (!file) return;
      if (file.size > IMPORT_LIMIT) throw "规则文件需小于 1 MB";
      const rules = await nativeApi.parseUserRulesText(await file.text());
      if (s.draft.dirty || s.formDirty) {
        const confirmed = await confirmAction({ title: "替换规则草稿", message: "导入内容将替换当前未保存草稿及表单更改，是否继续？", confirmLabel: "替换草稿" });
        if (!confirmed) return;
      }
      s.draft.replace(rules);
      s.validation = null;
      resetForm();
      s.status = `已导入 ${s.draft.rules.length} 条规则到草稿，尚未保存。`;
    } finally {
      input.value = "";
    }
  });

const copyKey = () => (/mac/i.test(navigator.platform ?? "") ? "⌘C" : "Ctrl+C");

function openExport() {
  if (s.action !== null) return;
  toggleHidden(byId("user-rules-export-panel"), false);
  byId("user-rules-export").setAttribute("aria-expanded", "true");
  setStatus("规则文本已准备，尚未写入文件。");
  byId("user-rules-export-text").value = "";
  lightRender();
  setText(byId("user-rules-export-feedback"), "文本已准备，尚未写入文件。");
  byId("user-rules-export-text").focus();
}

function selectExport() {
  const text = byId("user-rules-export-text");
  text.focus();
  text.select();
}

const copyExport = () =>
  runRulesAction("copy", async () => {
    selectExport();
    const feedback = byId("user-rules-export-feedback");
    try {
      await navigator.clipboard.writeText(byId("user-rules-export-text").value);
      s.status = "规则文本已复制到剪贴板；尚未写入文件。";
    } catch {
      selectExport();
      s.status = `自动复制未完成。文本已全选，请按 ${copyKey()} 复制；尚未写入文件。`;
    }
    setText(feedback, s.status);
  });

// ---- effective rules ----

export function renderEffectiveRules() {
  if (pageState.view !== "rules") return;
  const body = byId("rules-body");
  if (!body || !pageState.rules) return;
  const all = Array.isArray(pageState.rules?.rules) ? pageState.rules.rules : Array.isArray(pageState.rules) ? pageState.rules : [];
  const search = (byId("rule-search")?.value ?? "").toLowerCase();
  const rows = search ? all.filter((row) => JSON.stringify(row).toLowerCase().includes(search)) : all;
  const shown = rows.slice(0, s.rulesLimit);
  body.innerHTML = shown.length
    ? shown.map((row) => `<tr><td>${escapeHtml(row.type)}</td><td>${addressHtml(row.payload)}</td><td>${escapeHtml(row.proxy)}</td></tr>`).join("")
    : `<tr><td colspan="3">${t("没有匹配规则")}</td></tr>`;
  const more = byId("rules-more");
  toggleHidden(more, rows.length <= shown.length);
  if (rows.length > shown.length) setText(more, `显示更多（${shown.length}/${rows.length}）`);
}

export function reloadEffective() {
  return refreshViewButton("rules", "#rules-refresh", async (isCurrent) => {
    const rules = await nativeApi.rules();
    if (!isCurrent()) return;
    pageState.rules = rules;
    renderEffectiveRules();
  });
}

function onApplied() {
  if (coreRuns()) reloadEffective();
}

function mount() {
  const section = mountSection("rules", MARKUP);
  if (!section || section.dataset.wired) return;
  section.dataset.wired = "true";
  byId("user-rules-refresh").addEventListener("click", refreshRules);
  const form = byId("user-rule-form");
  form.addEventListener("input", (event) => {
    s.formDirty = true;
    toggleHidden(byId("user-rule-cancel"), false);
    setStatus("表单更改尚未加入草稿。");
    if (event.target.id === "user-rule-kind") toggleHidden(byId("user-rule-no-resolve-field"), !isCidrKind(event.target.value));
    lightRender();
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submitForm();
  });
  byId("user-rule-cancel").addEventListener("click", () => {
    resetForm();
    setStatus("已取消表单编辑。");
    lightRender();
  });
  byId("user-rules-list").addEventListener("click", (event) => {
    const element = event.target.closest?.("[data-rule-action]");
    if (element && element.dataset.ruleAction !== "toggle" && !element.disabled) rowAction(element);
  });
  byId("user-rules-list").addEventListener("change", (event) => {
    if (event.target.dataset?.ruleAction === "toggle") rowAction(event.target);
  });
  const tablist = section.querySelector('[role="tablist"]');
  tablist.addEventListener("click", (event) => {
    const tab = event.target.closest?.("[data-rule-tab]");
    if (tab) showTab(tab.dataset.ruleTab);
  });
  tablist.addEventListener("keydown", (event) => {
    const index = TABS.indexOf(s.tab);
    const next = { ArrowRight: TABS[(index + 1) % 3], ArrowLeft: TABS[(index + 2) % 3], Home: "visual", End: "effective" }[event.key];
    if (!next) return;
    event.preventDefault();
    showTab(next, true);
  });
  byId("user-rules-text").addEventListener("input", (event) => {
    s.draft.editText(event.target.value);
    s.validation = null;
    s.outcome = "";
    toggleHidden(byId("user-rules-validation"), true);
    setStatus("文本草稿尚未解析或保存。");
    lightRender();
  });
  byId("user-rules-validate").addEventListener("click", validate);
  byId("user-rules-save").addEventListener("click", save);
  byId("user-rules-undo").addEventListener("click", undo);
  byId("user-rules-rollback").addEventListener("click", rollback);
  byId("user-rules-history").addEventListener("change", lightRender);
  byId("user-rules-import").addEventListener("change", (event) => importFile(event.target));
  byId("user-rules-export").addEventListener("click", openExport);
  byId("user-rules-export-close").addEventListener("click", () => {
    toggleHidden(byId("user-rules-export-panel"), true);
    byId("user-rules-export").setAttribute("aria-expanded", "false");
    byId("user-rules-export").focus();
  });
  byId("user-rules-select-all").addEventListener("click", () => {
    selectExport();
    setText(byId("user-rules-export-feedback"), `已全选文本，按 ${copyKey()} 复制；尚未写入文件。`);
  });
  byId("user-rules-copy").addEventListener("click", copyExport);
  byId("rule-search").addEventListener("input", () => {
    s.rulesLimit = RULE_ROWS;
    renderEffectiveRules();
  });
  byId("rules-more").addEventListener("click", () => {
    s.rulesLimit += RULE_ROWS;
    renderEffectiveRules();
  });
  byId("rules-refresh").addEventListener("click", reloadEffective);
  paintTabs();
  fullRender();
  // The status line and the notices above the draft change with its state (a refused save's
  // conflict among them): the action bar below stays where the user pressed.
  keepViewInPlace([byId("user-rules-status"), byId("user-rules-notices")]);
}

registerView("rules", {
  render: renderEffectiveRules,
  enter: () => {
    refreshRules();
    if (coreRuns()) reloadEffective();
  },
});
setUpWhenNeeded("rules", mount);
