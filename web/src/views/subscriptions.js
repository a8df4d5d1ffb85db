// The subscriptions view: the summary, the table of remote subscriptions with usage, expiry and
// ranks, the row actions, the refresh of all in turn, the safety check and the add dialog.

import { confirmationOpen } from "../frame/dialogs.js";
import { runAction, setDescribedText, showDescribedToast, translatedDescription } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { formatTimeShort } from "../frame/formats.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshBase, refreshHooks, refreshViewButton } from "../frame/refresh.js";
import { navigateTo } from "../frame/shell.js";
import { counters, pageState, raiseControlRevision } from "../frame/state.js";
import { showLiveToast, showToast } from "../frame/toast.js";
import { dialogClosers, registerView, renderView, setUpWhenNeeded } from "../frame/views.js";
import { currentFormatLocale, formatMessage, setLiveText, setText, sourceText, translateText } from "../i18n/runtime.js";
import { attr, byId, mountSection, t, tId, toggleHidden } from "./markup.js";
import { startGeneration, stopGeneration } from "./ai_proxies.js";
import { deleteProfile } from "./profiles.js";
import { openSubscriptionEdit } from "./subscription_edit.js";
import {
  DOWNLOAD_PATHS, cancelTask, refreshSubscription, taskHooks, taskLine, taskState, trackTask, trackedTasks,
} from "./subscription_tasks.js";
import {
  allowanceText, entryUsage, mergeStatus, observationAlerts, recommendationRanks, subscriptionBytes, usageRecord,
} from "./subscription_usage.js";

const MARKUP = `<article class="panel subscriptions-panel" aria-labelledby="subscriptions-heading">
<div class="panel-heading"><h2 id="subscriptions-heading">${t("订阅")}</h2>
<div class="panel-actions">
<button type="button" id="subscriptions-run-safety" class="button">${t("安全检查")}</button>
<button type="button" id="subscriptions-refresh-all" class="button">${t("刷新全部")}</button>
<button type="button" id="subscriptions-add" class="button button-primary" aria-expanded="false">${t("＋ 添加订阅")}</button>
</div></div>
<details id="subscription-download-panel"><summary>${t("订阅下载路径")} <span class="muted">${t("仅影响本页手动添加与更新")}</span></summary>
<select id="subscription-download-path" ${attr("aria-label", "订阅下载路径")}>${DOWNLOAD_PATHS.map((option) => `<option value="${option.id}">${t(option.label)}</option>`).join("")}</select>
<label id="subscription-proxy-port-label" class="is-hidden">${t("本地 HTTP 代理端口")}<input id="subscription-proxy-port" type="text" inputmode="numeric" ${attr("placeholder", "例如 7890")}></label>
<p class="muted">${t("只使用你已启动的代理；不自动启动核心、不更改系统代理。代理失败不自动改走直连；首次添加没有可用核心时，可明确选择已存在的本地代理。此选项不改变后台用量检查策略。")}</p>
</details>
<div id="subscription-task-list" class="is-hidden"></div>
<p id="subscription-import-background" class="muted is-hidden" role="status"></p>
<p id="subscriptions-feedback" class="subscription-feedback is-hidden" role="status"></p>
<dl class="facts subscription-summary">
<dt>${t("当前订阅")}</dt><dd id="subscription-summary-active"></dd>
<dt>${t("节点")}</dt><dd id="subscription-summary-nodes"></dd>
<dt>${t("最近更新")}</dt><dd id="subscription-summary-updated"></dd>
<dt>${t("安全检查")}</dt><dd id="subscription-summary-safety"></dd>
</dl>
<div class="panel-heading"><span id="subscription-list-caption" class="muted"></span>
<button type="button" id="subscriptions-refresh-list" class="button">${t("刷新列表")}</button></div>
<div id="subscription-manager-list" class="subscription-manager-list"></div>
</article>`;

const ADD_DIALOG = `<div class="modal-dialog" role="dialog" aria-modal="true" aria-labelledby="managed-subscription-title" id="managed-subscription-panel">
<h2 id="managed-subscription-title">${t("添加订阅")}</h2>
<p class="muted">${t("粘贴地址，验证后保存。收起窗口会保留本次填写。")}</p>
<p id="managed-subscription-download-summary" class="muted"></p>
<form id="managed-subscription-form" novalidate>
<fieldset id="managed-subscription-fields">
<label>${t("订阅地址")}<input id="managed-subscription-url" type="url" required ${attr("placeholder", "https://example.com/api/v1/client/subscribe?token=…")}></label>
<label>${t("订阅名称")}<input id="managed-subscription-name" type="text" required maxlength="128" ${attr("value", "我的订阅")}></label>
<label><input id="managed-subscription-activate" type="checkbox"> ${t("添加后选用")}</label>
<p id="managed-subscription-activate-hint" class="muted"></p>
<label><input id="managed-subscription-openai" type="checkbox" disabled> ${t("OpenAI 灾备")}</label>
<p class="muted">${t("仅 AI 代理模式可用；生成结果单独提示，不自动切换模式。")}</p>
<details id="managed-subscription-advanced"><summary>${t("高级")}</summary>
<label>User-Agent<input id="managed-subscription-ua" type="text" value="clash.meta"></label>
<p class="muted">${t("通常保持默认即可。下载路径可在上方「订阅下载路径」中选择，不会为下载自动启动核心或切换系统代理。订阅凭据仅在本机存储。")}</p>
</details>
<button type="submit" id="managed-subscription-import-button" class="button button-primary">${t("验证并添加")}</button>
</fieldset>
<p id="managed-subscription-import-status" class="import-status" role="status"></p>
<button type="button" id="managed-subscription-abort" class="button is-hidden">${t("取消添加")}</button>
<button type="button" id="managed-subscription-cancel" class="button">${t("关闭")}</button>
</form>
</div>`;

const refreshing = new Set();
let activating = null;

const entries = () => pageState.subscriptions ?? [];
const activeId = () => pageState.activeProfile?.profile?.id ?? null;
const encodedId = (id) => encodeURIComponent(String(id ?? ""));
const shown = () => pageState.view === "subscriptions";

function dateText(text) {
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return "尚未记录";
  return new Intl.DateTimeFormat(currentFormatLocale(), { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(date);
}

function relativeDate(text, now = new Date()) {
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return translateText("尚未记录");
  const day = (value) => new Date(value.getFullYear(), value.getMonth(), value.getDate()).getTime();
  const difference = Math.round((day(date) - day(now)) / 86_400_000);
  if (difference === 0 || difference === -1) {
    const locale = currentFormatLocale();
    const word = new Intl.RelativeTimeFormat(locale, { numeric: "auto" }).format(difference, "day");
    const time = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(date);
    return `${word} ${time}`;
  }
  return translateText(dateText(text));
}

const percentText = (progress) =>
  new Intl.NumberFormat(currentFormatLocale(), { style: "percent", maximumFractionDigits: 0 }).format(progress / 100);
const expiryText = (date) =>
  new Intl.DateTimeFormat(currentFormatLocale(), { year: "numeric", month: "2-digit", day: "2-digit" }).format(date);

// Whole sentences shown one after another, each translated on its own when shown.
const sentencesText = (sentences) => sentences.filter(Boolean).map((sentence) => translateText(sentence)).join(" ");

const ROUTING_WORDS = { global: "全局", direct: "直连" };

// The details' heading and facts hold figures and dates formatted in the format locale: each is
// shown by a producer, asked again at a language switch.
const liveFacts = new Map();

// The failover generation as one profile's row sees it: its own running or failed one, or another's.
function generationOf(profileId) {
  const task = pageState.openAiTask;
  const own = Boolean(task) && task.profileId === profileId;
  return {
    running: own && task.running === true,
    failed: own && task.running !== true && task.phase === "failed",
    otherRunning: task?.running === true && !own,
    completed: task?.completed ?? 0,
    total: task?.total ?? 0,
    error: task?.error ?? "",
  };
}

function detailsHtml(entry, record, alerts, usage) {
  const profile = entry.profile;
  const status = entry.status ?? null;
  const sampleAt = status?.usageUpdatedAt ?? (entry.latestMetadata?.usage ? entry.latestFetchedAt : null);
  const checkedAt = status?.quota?.checkedAt ?? (!status?.config && !status?.quota ? status?.checkedAt : null);
  const checkNewer = Boolean(usage && checkedAt && sampleAt && new Date(checkedAt) > new Date(sampleAt));
  const heading = () => {
    if (alerts.heading) return alerts.heading;
    if (checkNewer) return "用量沿用上次采样";
    if (sampleAt) return `用量采样 ${dateText(sampleAt)}`;
    return usage ? "尚无用量采样时间" : "流量信息未提供";
  };
  const plan = () => {
    const quotaText = record.quota === null ? "额度未提供" : subscriptionBytes(record.quota);
    const parts = [`已用 ${subscriptionBytes(record.used)} / ${quotaText}`];
    if (usage) parts.push(record.state === "剩余流量" ? `剩余 ${subscriptionBytes(record.remaining)}` : record.state);
    return parts;
  };
  const summary = entry.summary;
  const host = profile.source?.type === "remote_subscription" ? `${profile.source.host ?? ""} · 凭据已隐藏` : "远程订阅";
  const config = [entry.latestValidation?.valid === true ? "配置校验通过" : entry.latestValidation?.valid === false ? "配置校验未通过" : "尚未验证配置"];
  if (summary) config.push(`${summary.nodeCount ?? 0} 节点 · ${summary.proxyProviderCount ?? 0} 提供器`);
  const policy = profile.openaiPolicy;
  const generation = generationOf(profile.id);
  let failover = policy?.enabled ? `OpenAI 灾备 · ${policy.selectedNodes?.length ?? 0} 个节点` : "未启用 OpenAI 灾备";
  if (generation.running) failover = `正在生成灾备 ${generation.completed}/${generation.total || "—"}`;
  else if (generation.failed) failover = ["上次灾备生成失败", generation.error || "请重试"];
  const note = usage
    ? checkNewer ? "本次检查未获取新用量，保留上次采样。" : "每 5 分钟直接检查订阅用量。用量更新与配置更新独立。"
    : "刷新订阅以获取用量。服务商未提供的字段显示为 —。";
  const busyRow = refreshing.has(String(profile.id)) || activating === String(profile.id);
  const id = escapeHtml(profile.id);
  const tool = (action, label, danger = "", disabled = false) =>
    `<button type="button" class="button${danger}" data-subscription-action="${action}" data-profile-id="${id}"${busyRow || disabled ? " disabled" : ""}>${t(label)}</button>`;
  const failoverTool = generation.running
    ? tool("openai-cancel", `停止生成 ${generation.completed}/${generation.total}`)
    : tool("openai-generate", policy?.enabled ? "重新生成灾备" : "OpenAI 灾备", "", generation.otherRunning);
  let facts = 0;
  const live = (tag, produce) => {
    const key = `${String(profile.id)}#${facts++}`;
    liveFacts.set(key, produce);
    return `<${tag} data-live-fact="${escapeHtml(key)}">${escapeHtml(produce())}</${tag}>`;
  };
  // A value given as a list shows its parts, each translated on its own, with " · " between.
  const fact = (label, value) =>
    `<dt>${t(label)}</dt>${live("dd", () => [typeof value === "function" ? value() : value].flat().map((part) => translateText(part)).join(" · "))}`;
  return `<strong>${escapeHtml(profile.displayName ?? "")}</strong> ${live("span", () => translateText(heading()))}
<dl class="facts">
${fact("套餐流量", plan)}${fact("到期时间", () => usageRecord(usage).expires)}${fact("最近更新", () => dateText(entry.latestFetchedAt))}
${fact("节点", `${summary?.nodeCount ?? "—"} · ${ROUTING_WORDS[profile.routingMode] ?? "规则"}模式`)}
</dl>
${alerts.alerts.map((alert) => `<p class="${alert.className}">${t(alert.text)}${alert.detail.length ? `<br><small>${alert.detail.map((part) => `<span>${t(part)}</span>`).join(" · ")}</small>` : ""}</p>`).join("")}
<dl class="facts">
${fact("订阅来源", host)}${fact("配置状态", config)}
${fact("上传", () => subscriptionBytes(record.upload))}${fact("下载", () => subscriptionBytes(record.download))}
${fact("用量采样", () => (sampleAt ? dateText(sampleAt) : "尚无采样"))}${fact("最近用量检查", () => dateText(checkedAt))}
${fact("配置文件", () => `${subscriptionBytes(entry.latestMetadata?.bytes ?? null)} · ${entry.revisionCount ?? 0} 个版本`)}
${fact("灾备状态", failover)}
</dl>
<p class="muted">${t(note)}</p>
<div class="subscription-toolbar">${failoverTool}${tool("edit", "编辑信息")}${tool("versions", "版本")}${tool("delete", "删除", " button-danger")}</div>`;
}

function bodyHtml(entry, ranks, open) {
  const profile = entry.profile;
  const id = String(profile.id ?? "");
  const usage = entryUsage(entry);
  const record = usageRecord(usage);
  const alerts = observationAlerts(entry.status, Boolean(usage));
  const active = id === activeId();
  const warning = record.expired || (record.percent !== null && record.percent >= 90);
  const rank = ranks.get(id);
  const name = escapeHtml(profile.displayName ?? "");
  let observation = "";
  if (alerts.tone) observation = alerts.heading;
  else if (record.expired) observation = "到期时间 · 已到期";
  else if (record.exhausted) observation = "额度已用尽";
  const rowRefreshing = refreshing.has(id);
  const selecting = activating === id;
  let bar = "";
  if (record.progress !== null) {
    const percent = percentText(record.progress);
    bar = `<div class="usage-bar" role="progressbar" ${attr("aria-label", "流量用量")} aria-valuemin="0" aria-valuemax="100" aria-valuenow="${record.progress.toFixed(2)}" aria-valuetext="${escapeHtml(percent)}"><span style="width:${record.progress.toFixed(2)}%"></span></div><span data-usage-percent="${record.progress}">${escapeHtml(percent)}</span>`;
  }
  const expiry = record.expiryDate ? escapeHtml(expiryText(record.expiryDate)) : t("未提供");
  const select = selecting ? "选用中…" : active ? "已选用" : "选用";
  const selectBusy = activating !== null || rowRefreshing;
  const classes = ["subscription-row", active ? "is-active" : "", warning ? "has-warning" : ""].filter(Boolean).join(" ");
  const encoded = escapeHtml(encodedId(id));
  return `<tbody data-render-key="sub:${escapeHtml(id)}" data-subscription-group="${escapeHtml(id)}">
<tr class="${classes}" data-subscription-id="${escapeHtml(id)}" tabindex="0"${active ? ' aria-current="true"' : ""}>
<td>${rank ? `<span class="rank" ${attr("title", `上次筛选 AI 推荐第 ${rank} 名`)}>${rank}.</span> ` : ""}<span class="subscription-name">${name}</span>${profile.openaiPolicy?.autoMaintain ? ` <span class="pill">${t("自动维护")}</span>` : ""}${observation ? ` <span class="subscription-observation is-${alerts.tone ?? "warning"}">${t(observation)}</span>` : ""}</td>
<td>${escapeHtml(entry.summary?.nodeCount ?? "—")}</td>
<td class="subscription-usage"><span class="subscription-allowance" data-used="${record.used ?? ""}" data-quota="${record.quota ?? ""}">${escapeHtml(translateText(allowanceText(record)))}</span>${bar}</td>
<td class="${record.expired ? "is-expired" : ""}"${record.expiryDate ? ` data-expires-at="${record.expiryDate.toISOString()}"` : ""}>${expiry}</td>
<td data-fetched-at="${escapeHtml(entry.latestFetchedAt ?? "")}">${escapeHtml(relativeDate(entry.latestFetchedAt))}</td>
<td class="subscription-actions">
<button type="button" class="button" data-subscription-action="activate" data-profile-id="${escapeHtml(id)}"${active ? " disabled" : ""}${selectBusy ? ' aria-disabled="true"' : ""}>${selecting ? tId("ui-sub-table-applying", select) : t(select)}</button>
<button type="button" class="icon-button" data-subscription-action="refresh" data-profile-id="${escapeHtml(id)}" ${attr("aria-label", rowRefreshing ? "刷新中…" : `刷新 ${profile.displayName ?? ""}`)}${rowRefreshing || selecting ? ' aria-disabled="true"' : ""}>↻</button>
<button type="button" class="icon-button" data-subscription-action="more" data-profile-id="${escapeHtml(id)}" ${attr("aria-label", `${profile.displayName ?? ""}：详情与更多操作`)} aria-expanded="${open}" aria-controls="sub-details-${encoded}">⋯</button>
</td></tr>
<tr id="sub-details-${encoded}" class="subscription-details"${open ? "" : " hidden"}><td colspan="6">${detailsHtml(entry, record, alerts, usage)}</td></tr>
</tbody>`;
}

function safetyWord() {
  const report = pageState.networkSafety;
  if (report) {
    if (!report.success) return "代理预检失败";
    return report.warnings?.length ? "联网正常 · 部分检测未通过" : "代理预检通过";
  }
  return pageState.runtime?.phase === "running" ? "等待检查" : "内核未运行";
}

export function renderSubscriptions() {
  if (!shown()) return;
  const list = byId("subscription-manager-list");
  if (!list) return;
  addDialog.refreshHint();
  const all = entries();
  const activeEntry = all.find((entry) => entry.profile?.id === activeId());
  if (activeEntry) byId("subscription-summary-active").textContent = String(activeEntry.profile.displayName ?? "");
  else setText(byId("subscription-summary-active"), "未选择");
  const nodes = all.reduce((sum, entry) => sum + (entry.summary?.nodeCount ?? 0), 0);
  const providers = all.reduce((sum, entry) => sum + (entry.summary?.proxyProviderCount ?? 0), 0);
  setText(byId("subscription-summary-nodes"), `${nodes} 节点 · ${providers} 提供器`);
  const latest = all.map((entry) => entry.latestFetchedAt).filter(Boolean).sort((a, b) => new Date(b) - new Date(a))[0];
  setLiveText(byId("subscription-summary-updated"), () => (latest ? translateText(formatTimeShort(latest)) : "—"));
  setText(byId("subscription-summary-safety"), safetyWord());
  const maintained = all.filter((entry) => entry.profile?.openaiPolicy?.autoMaintain).length;
  setText(byId("subscription-list-caption"), `${all.length} 个订阅 · ${maintained} 个自动维护`);

  if (all.length === 0) {
    list.className = "subscription-manager-list empty-state";
    setText(list, "还没有远程订阅，可在顶部添加。");
    return;
  }
  list.className = "subscription-manager-list";
  const open = new Set(
    [...list.querySelectorAll('[data-subscription-action="more"][aria-expanded="true"]')].map((button) => button.dataset.profileId),
  );
  const focused = document.activeElement?.closest?.('[data-subscription-action="activate"]');
  const focusedId = focused && list.contains(focused) ? focused.dataset.profileId : null;
  const ranks = recommendationRanks(all);
  liveFacts.clear();
  const heading = (text, id) => `<th>${id ? tId(id, text) : t(text)}</th>`;
  morphHtml(
    list,
    `<table class="subscription-table data-table" data-render-key="subscription-table">
<thead><tr>${heading("订阅名称")}${heading("节点")}${heading("流量用量", "ui-sub-table-usage")}${heading("到期时间")}${heading("最近更新")}${heading("操作", "ui-sub-table-actions")}</tr></thead>
${all.filter((entry) => entry.profile).map((entry) => bodyHtml(entry, ranks, open.has(String(entry.profile.id)))).join("")}
</table>`,
  );
  // The dates and figures are formatted in the format locale: formatted again at a language switch.
  for (const cell of list.querySelectorAll("td[data-fetched-at]")) setLiveText(cell, () => relativeDate(cell.dataset.fetchedAt || null));
  const figure = (text) => (text === "" || text === undefined ? null : Number(text));
  for (const span of list.querySelectorAll(".subscription-allowance")) {
    setLiveText(span, () => translateText(allowanceText({ used: figure(span.dataset.used), quota: figure(span.dataset.quota) })));
  }
  for (const element of list.querySelectorAll("[data-live-fact]")) {
    const produce = liveFacts.get(element.dataset.liveFact);
    if (produce) setLiveText(element, produce);
  }
  for (const cell of list.querySelectorAll("td[data-expires-at]")) setLiveText(cell, () => expiryText(new Date(cell.dataset.expiresAt)));
  // The bar's spoken value is the percent shown beside it.
  for (const span of list.querySelectorAll("[data-usage-percent]")) {
    setLiveText(span, () => {
      const percent = percentText(Number(span.dataset.usagePercent));
      span.previousElementSibling?.setAttribute("aria-valuetext", percent);
      return percent;
    });
  }
  if (focusedId !== null) {
    const button = [...list.querySelectorAll('[data-subscription-action="activate"]')].find((b) => b.dataset.profileId === focusedId);
    if (button?.disabled && (document.activeElement === document.body || document.activeElement === null)) {
      button.closest("tr")?.focus({ preventScroll: true });
    }
  }
}

const sameId = (id) => (entry) => String(entry.profile?.id) === id;

async function refreshRow(id) {
  refreshing.add(id);
  renderSubscriptions();
  try {
    await runAction("订阅检查完成，用量以服务商返回信息为准", () => refreshSubscription(id));
  } finally {
    refreshing.delete(id);
    renderSubscriptions();
  }
  await refreshBase();
}

async function activate(id) {
  if (activating !== null || id === activeId()) return;
  activating = id;
  renderSubscriptions();
  try {
    const done = await runAction("", async () => ({ answer: await nativeApi.activateProfile(id, null) }));
    if (done) {
      raiseControlRevision();
      const refreshed = await refreshBase();
      if (refreshed && activeId() === id) showToast("订阅已激活", "success");
      else showToast("选用已提交，请刷新列表核对当前订阅。", "info");
    }
  } finally {
    activating = null;
    renderSubscriptions();
  }
}

async function rowAction(element) {
  const { subscriptionAction: action, profileId: id } = element.dataset;
  if (action === "more") {
    const details = byId(element.getAttribute("aria-controls"));
    const open = element.getAttribute("aria-expanded") !== "true";
    element.setAttribute("aria-expanded", String(open));
    if (details) details.hidden = !open;
    return;
  }
  if (action === "edit") {
    openSubscriptionEdit(id, element);
    return;
  }
  if (refreshing.has(id) || activating === id) return;
  if (action === "openai-generate") await startGeneration(id);
  else if (action === "openai-cancel") await stopGeneration();
  else if (action === "refresh") await refreshRow(id);
  else if (action === "activate") await activate(id);
  else if (action === "versions") {
    const details = await nativeApi.profileDetails(id).catch(() => null);
    if (!details) return;
    pageState.selectedProfile = details;
    renderView("profiles");
    navigateTo("profiles");
  } else if (action === "delete") {
    if (await deleteProfile(id, element)) {
      showToast("订阅删除成功", "success", "top-right");
      await refreshBase();
    }
  }
}

async function refreshAll() {
  if (refreshing.size > 0) {
    showToast("已有订阅正在刷新，请稍后再试", "info");
    return;
  }
  const ids = entries().map((entry) => String(entry.profile?.id ?? "")).filter(Boolean);
  if (ids.length === 0) {
    showToast("当前没有远程订阅", "info");
    return;
  }
  const button = byId("subscriptions-refresh-all");
  button.disabled = true;
  setText(button, "正在刷新…");
  for (const id of ids) refreshing.add(id);
  renderSubscriptions();
  let updated = 0;
  let failed = 0;
  try {
    for (const id of ids) {
      try {
        if ((await refreshSubscription(id))?.updated === true) updated += 1;
      } catch {
        failed += 1;
      }
    }
    if (failed > 0) showToast(`刷新完成：${failed} 个失败，请查看对应订阅；${updated} 个配置有更新`, "error");
    else showToast(`订阅检查完成，${updated} 个配置有更新`, "success");
  } finally {
    refreshing.clear();
    button.disabled = false;
    setText(button, "刷新全部");
    renderSubscriptions();
  }
  await refreshBase();
}

async function safetyCheck() {
  if (pageState.runtime?.phase !== "running") {
    showToast("请先启动 Mihomo，再执行本地代理安全检查", "info");
    return;
  }
  const report = await runAction("", () => nativeApi.networkSafety());
  if (!report) return;
  pageState.networkSafety = report;
  renderSubscriptions();
  const warnings = Array.isArray(report.warnings) ? report.warnings : [];
  // The values put into the sentence are translated each time it is shown.
  if (warnings.length) {
    showLiveToast(() => translateText(`基础联网正常；${warnings.map((warning) => translateText(warning)).join("；")}`), "info");
  } else {
    const checks = report.checks ?? [];
    const shownChecks = () => checks.map((check) => `${check.target} ${check.actualStatus ?? translateText("失败")}`).join(" · ");
    showLiveToast(() => translateText(`代理安全预检通过：${shownChecks()}`), "success");
  }
}

// ---- the add dialog ----

const OUTCOMES = {
  "true/true": "订阅已添加并选用。",
  "true/false": "订阅已添加，未切换当前配置。",
  "false/true": "该订阅已存在，已选用保存的配置；未重新获取订阅。",
  "false/false": "该订阅已存在，未重复添加，也未更改当前配置。",
};

// The outcome's sentences, untranslated: shown with sentencesText, so they follow a language switch.
export function importOutcome(result) {
  const sentences = [OUTCOMES[`${result?.created === true}/${result?.activated === true}`]];
  let warning = false;
  if (result?.observationError) {
    sentences.push(String(result.observationError));
    warning = true;
  }
  if (result?.openAiGeneration === "failed") {
    sentences.push(`OpenAI 灾备未能开始：${result.openAiError || "请在订阅详情中重试"}`);
    warning = true;
  } else if (result?.openAiGeneration === "started") {
    sentences.push("OpenAI 灾备任务已提交，结果请查看订阅详情。");
  }
  return { sentences, warning };
}

class AddDialog {
  constructor() {
    this.importing = false;
    this.firstOpening = true;
    this.touched = false;
    this.autoUnticked = false;
    this.openCounter = 0;
    this.importCounter = 0;
  }

  get modal() {
    return byId("add-subscription-modal");
  }

  get isOpen() {
    return Boolean(this.modal) && !this.modal.classList.contains("is-hidden");
  }

  mount() {
    const modal = this.modal;
    if (!modal || modal.dataset.mounted) return;
    modal.insertAdjacentHTML("beforeend", ADD_DIALOG);
    modal.dataset.mounted = "true";
    byId("managed-subscription-cancel").addEventListener("click", () => this.close(true));
    byId("managed-subscription-abort").addEventListener("click", () => cancelImport());
    byId("managed-subscription-activate").addEventListener("change", () => {
      this.touched = true;
      this.autoUnticked = false;
      this.refreshHint();
    });
    byId("managed-subscription-form").addEventListener("submit", (event) => {
      event.preventDefault();
      this.submit();
    });
    let pressedOutside = false;
    modal.addEventListener("pointerdown", (event) => {
      pressedOutside = event.button === 0 && event.target === modal;
    });
    modal.addEventListener("pointerup", (event) => {
      if (pressedOutside && event.target === modal) this.close(true);
      pressedOutside = false;
    });
    // Escape closes the dialog wherever the focus is, also when it fell to the page's body.
    document.addEventListener("keydown", (event) => {
      if (event.key !== "Escape" || event.defaultPrevented || confirmationOpen() || !this.isOpen) return;
      event.preventDefault();
      this.close(true);
    });
  }

  open() {
    if (!shown() || this.isOpen) return;
    const box = byId("managed-subscription-activate");
    if (this.firstOpening) {
      box.checked = Boolean(pageState.appInfo) && !pageState.activeProfile?.profile;
      this.touched = false;
      this.autoUnticked = false;
      this.firstOpening = false;
    }
    if (!this.importing) {
      const choice = DOWNLOAD_PATHS.find((option) => option.id === byId("subscription-download-path")?.value) ?? DOWNLOAD_PATHS[0];
      setText(byId("managed-subscription-download-summary"), `下载路径：${choice.label}。如需更改，请先收起窗口。`);
    }
    const openAi = byId("managed-subscription-openai");
    openAi.disabled = !(pageState.manualOutbound?.mode === "ai" && !refreshHooks.legacySelectionPending());
    this.refreshHint();
    this.openCounter += 1;
    this.modal.classList.remove("is-hidden");
    this.modal.setAttribute("aria-hidden", "false");
    document.documentElement.classList.add("is-modal-open");
    this.updateButton();
    (this.importing ? byId("managed-subscription-cancel") : byId("managed-subscription-url")).focus();
  }

  close(returnFocus) {
    if (!this.isOpen) return;
    this.openCounter += 1;
    this.modal.classList.add("is-hidden");
    this.modal.setAttribute("aria-hidden", "true");
    document.documentElement.classList.remove("is-modal-open");
    this.updateButton();
    if (returnFocus && shown()) byId("subscriptions-add")?.focus();
  }

  refreshHint() {
    const box = byId("managed-subscription-activate");
    const hint = byId("managed-subscription-activate-hint");
    if (!box || !hint) return;
    if (!this.importing && !this.touched && box.checked && pageState.activeProfile?.profile) {
      box.checked = false;
      this.autoUnticked = true;
    }
    let text;
    if (box.checked) {
      text = pageState.runtime?.phase === "running"
        ? "校验成功后切换运行中的配置，可能影响现有连接；不会改变系统代理或 TUN 模式。"
        : "校验成功后设为当前配置，不会自动启动核心或开启系统代理。";
    } else {
      text = this.autoUnticked
        ? "已有当前配置，未自动选用新订阅；如需替换，请勾选「添加后选用」。"
        : "仅保存，不替换当前配置；需要时再点击卡片上的「选用」。";
    }
    setText(hint, text);
  }

  updateButton() {
    const button = byId("subscriptions-add");
    if (!button) return;
    button.setAttribute("aria-expanded", String(this.isOpen));
    const background = byId("subscription-import-background");
    if (this.importing && !this.isOpen) {
      setText(button, "正在添加 · 查看进度");
      const status = byId("managed-subscription-import-status");
      setText(background, (status ? sourceText(status) : "") || "正在添加订阅…");
      toggleHidden(background, false);
    } else {
      setText(button, "＋ 添加订阅");
      toggleHidden(background, true);
    }
  }

  async submit() {
    if (!this.isOpen) return;
    this.refreshHint();
    if (this.importing) {
      showToast("已有订阅正在导入，请等待当前校验完成", "info");
      return;
    }
    const name = byId("managed-subscription-name").value.trim();
    const url = byId("managed-subscription-url").value.trim();
    const userAgent = byId("managed-subscription-ua").value.trim() || "clash.meta";
    const openAi = byId("managed-subscription-openai");
    const generate = !openAi.disabled && openAi.checked;
    const activateAfter = byId("managed-subscription-activate").checked;
    const fields = byId("managed-subscription-fields");
    const submit = byId("managed-subscription-import-button");
    const status = byId("managed-subscription-import-status");
    const feedback = byId("subscriptions-feedback");
    this.importing = true;
    const importNumber = ++this.importCounter;
    const epoch = counters.viewEpoch;
    const openedAt = this.openCounter;
    fields.disabled = true;
    submit.setAttribute("aria-busy", "true");
    setText(submit, "正在处理…");
    toggleHidden(feedback, true);
    status.className = "import-status is-loading";
    setText(status, "正在准备订阅下载；连接、校验和保存进度会在这里显示。");
    let result = null;
    let failure = null;
    try {
      result = await trackTask((taskId, download) =>
        nativeApi.createSubscriptionProfile(name, url, userAgent, generate, activateAfter, taskId, download),
      );
    } catch (error) {
      failure = { error };
    } finally {
      this.importing = false;
      fields.disabled = false;
      submit.removeAttribute("aria-busy");
      setText(submit, "验证并添加");
    }
    if (failure !== null) {
      status.className = "import-status is-error";
      setDescribedText(status, failure.error);
      if (!this.isOpen) {
        feedback.className = "subscription-feedback is-warning";
        setLiveText(feedback, () => [translatedDescription(failure.error), translateText("已保留草稿，打开「添加订阅」可重试。")].join(" "));
      }
      showDescribedToast(failure.error);
      this.updateButton();
      return;
    }
    const outcome = importOutcome(result);
    byId("managed-subscription-form").reset();
    byId("managed-subscription-advanced").open = false;
    this.firstOpening = true;
    setText(status, "");
    const stayedOpen = this.isOpen && this.openCounter === openedAt;
    this.close(true);
    const closedAt = this.openCounter;
    feedback.className = outcome.warning ? "subscription-feedback is-warning" : "subscription-feedback";
    setLiveText(feedback, () => sentencesText(outcome.sentences));
    showLiveToast(() => sentencesText(outcome.sentences), outcome.warning ? "info" : "success");
    const refreshed = await refreshBase();
    const id = result?.profile?.id;
    const row = id != null ? [...document.querySelectorAll("[data-subscription-id]")].find((r) => r.dataset.subscriptionId === String(id)) : null;
    if ((!refreshed || (shown() && !row)) && importNumber === this.importCounter) {
      const sentences = [...outcome.sentences, "列表状态未能刷新，请点击「刷新列表」；无需重复添加。"];
      setLiveText(feedback, () => sentencesText(sentences));
    }
    const focus = document.activeElement;
    const focusStayed = !focus || focus === document.body || focus === byId("subscriptions-add");
    if (row && stayedOpen && epoch === counters.viewEpoch && closedAt === this.openCounter && focusStayed) {
      row.focus({ preventScroll: true });
      row.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    }
  }
}

export const addDialog = new AddDialog();

function mount() {
  const section = mountSection("subscriptions", MARKUP);
  addDialog.mount();
  if (!section || section.dataset.wired) return;
  section.dataset.wired = "true";
  byId("subscriptions-add").addEventListener("click", () => addDialog.open());
  byId("subscription-task-list").addEventListener("click", (event) => {
    const button = event.target.closest?.("[data-task-cancel]");
    if (button && !button.disabled) cancelListedTask(button);
  });
  byId("subscription-download-path").addEventListener("change", (event) => {
    toggleHidden(byId("subscription-proxy-port-label"), event.target.value !== "local_proxy");
  });
  byId("subscriptions-refresh-all").addEventListener("click", refreshAll);
  byId("subscriptions-run-safety").addEventListener("click", safetyCheck);
  byId("subscriptions-refresh-list").addEventListener("click", () =>
    refreshViewButton("base-button", "#subscriptions-refresh-list", () => refreshBase()),
  );
  const list = byId("subscription-manager-list");
  list.addEventListener("click", (event) => {
    const element = event.target.closest?.("[data-subscription-action][data-profile-id]");
    if (element && list.contains(element) && !element.disabled && element.getAttribute("aria-disabled") !== "true") rowAction(element);
  });
  list.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const body = event.target.closest?.("tbody[data-subscription-group]");
    const more = body?.querySelector('[data-subscription-action="more"][aria-expanded="true"]');
    if (!more) return;
    more.setAttribute("aria-expanded", "false");
    const details = byId(more.getAttribute("aria-controls"));
    if (details) details.hidden = true;
    more.focus();
  });
  // Refresh tasks started before the list was first shown (from the profiles view) are listed, and
  // the add dialog's AI choice follows the outbound mode held since the start.
  renderTaskList();
  refreshHooks.renderOutboundControls?.();
}

const FINISHED = new Set(["completed", "failed", "cancelled"]);

// The row's text is written by `taskRowText` once the row stands.
function taskRowHtml(task) {
  const pending = taskState.cancelling.has(task.id);
  const finished = FINISHED.has(task.phase);
  const disabled = task.canCancel !== true || pending;
  return `<p data-render-key="task-${escapeHtml(task.id)}" data-task-id="${escapeHtml(task.id)}"><span></span>
<button type="button" class="button${finished ? " is-hidden" : ""}" data-task-cancel${disabled ? " disabled" : ""}>${t(pending ? "正在结束…" : "取消更新")}</button></p>`;
}

// The profile's name as stored and the task line, joined as the current language joins a name and
// its value. The message is reached by its id alone, never by the lookup by text, so no other text
// of the page is taken for this join.
function taskRowText(task) {
  const name = pageState.profiles.find((profile) => profile?.id === task.profileId)?.displayName ?? translateText("订阅");
  const line = translateText(taskLine(task));
  return formatMessage("subscription-task-row", { name, task: line }) ?? `${name}：${line}`;
}

// The refresh tasks the page follows, each with its line and its cancel; imports show in the add dialog instead.
export function renderTaskList() {
  const list = byId("subscription-task-list");
  if (!list) return;
  const rows = [...trackedTasks.values()].filter((task) => task.operation !== "import");
  toggleHidden(list, rows.length === 0);
  morphHtml(list, rows.map(taskRowHtml).join(""));
  for (const row of list.querySelectorAll("[data-task-id]")) {
    const task = trackedTasks.get(row.dataset.taskId);
    if (task) setLiveText(row.firstElementChild, () => taskRowText(task));
  }
}

const abortButton = () => byId("managed-subscription-abort");

// Each snapshot of the running import: its line in the dialog and the state of its cancel.
function showImportSnapshot(snapshot) {
  setText(byId("managed-subscription-import-status"), taskLine(snapshot));
  const button = abortButton();
  toggleHidden(button, false);
  button.disabled = snapshot.canCancel !== true || taskState.cancelling.has(snapshot.id);
  if (sourceText(button) !== "正在取消…") setText(button, snapshot.canCancel === true ? "取消添加" : "正在完成…");
  addDialog.updateButton();
}

function hideImportCancel() {
  const button = abortButton();
  toggleHidden(button, true);
  button.disabled = true;
  setText(button, "取消添加");
}

function cancelImport() {
  const id = taskState.currentImport;
  if (id !== null) cancelTask(id, () => (taskState.currentImport === id ? abortButton() : null));
}

function cancelListedTask(button) {
  const id = button.closest("[data-task-id]")?.dataset.taskId;
  if (!id) return;
  const list = byId("subscription-task-list");
  cancelTask(id, () => (button.isConnected && list.contains(button) && button.closest("[data-task-id]")?.dataset.taskId === id ? button : null));
}

taskHooks.importSnapshot = showImportSnapshot;
taskHooks.importEnded = hideImportCancel;
taskHooks.changed = renderTaskList;
refreshHooks.mergeUsage = (entry, held) => ({ ...entry, status: mergeStatus(held?.status ?? null, entry?.status ?? null) });
registerView("subscriptions", { render: renderSubscriptions });
dialogClosers.push(() => addDialog.close(false));
setUpWhenNeeded("subscriptions", mount);
